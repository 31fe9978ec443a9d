#include "platform/gnome/gnome_accessible.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/atspi/linux_atspi_windows.h"

namespace tactile::platform::gnome::a11y {
namespace {

// The most a window's stream may exceed its accessible window each way: the toolkit's own
// decoration (GTK 4's client-side shadow, Qt's title bar), never another window's size.
constexpr double kMostA11yDecoration = 160;
// How long a new stream's first frame is waited for (0.24 to 1 s on a quiet machine).
constexpr std::chrono::milliseconds kA11yFirstFrameWait{5000};

struct A11yKnown {
  std::uint32_t number = 0;
  std::int32_t pid = 0;
};
// Each accessible window's number, by its bus name and object path, while it is shown.
std::map<std::string, A11yKnown>& A11yNumbers() {
  static std::map<std::string, A11yKnown> numbers;
  return numbers;
}
std::uint32_t& NextA11yNumber() {
  static std::uint32_t next = kFirstNumber;
  return next;
}
// The windows whose stream could not be made by Warm while they were active.
std::set<std::uint32_t>& A11yColdWindows() {
  static std::set<std::uint32_t> cold;
  return cold;
}
std::map<std::uint32_t, Link>& A11yLinks() {
  static std::map<std::uint32_t, Link> links;
  return links;
}

void ForgetA11yNumbers(const std::set<std::string>& keep_keys, const std::set<std::int32_t>& read,
                       const std::set<std::int32_t>& running, bool all) {
  std::erase_if(A11yNumbers(), [&](const auto& entry) {
    const std::int32_t pid = entry.second.pid;
    // A process that could not be read keeps its windows' numbers until it can.
    if (!running.contains(pid)) return all;
    return read.contains(pid) && !keep_keys.contains(entry.first);
  });
  std::set<std::uint32_t> live;
  for (const auto& [key, known] : A11yNumbers()) live.insert(known.number);
  std::erase_if(A11yLinks(), [&](const auto& entry) { return !live.contains(entry.first); });
  std::erase_if(A11yColdWindows(), [&](std::uint32_t n) { return !live.contains(n); });
}

}  // namespace

bool ShellRefuses() {
  static const bool refuses = [] {
    std::string why;
    bool refused = false;
    return !Windows(&why, &refused) && refused;
  }();
  return refuses;
}

std::vector<Shown> List(const std::vector<std::int32_t>& pids, bool all) {
  std::vector<Shown> out;
  std::set<std::string> keys;
  std::set<std::int32_t> read;
  for (std::int32_t pid : pids) {
    std::vector<atspi::ShownWindow> windows;
    if (atspi::ShownWindows(pid, &windows) != kAxSuccess) continue;
    read.insert(pid);
    for (atspi::ShownWindow& w : windows) {
      auto [it, added] = A11yNumbers().try_emplace(w.key, A11yKnown{0, pid});
      if (added) it->second.number = NextA11yNumber()++;
      keys.insert(w.key);
      Shown s;
      s.number = it->second.number;
      s.pid = pid;
      s.title = std::move(w.title);
      s.accessible = w.size;
      s.frame = {0, 0, w.size.width, w.size.height};
      if (const Link* link = Linked(s.number)) {
        s.frame.width = std::max(s.frame.width, link->size.width);
        s.frame.height = std::max(s.frame.height, link->size.height);
      }
      s.active = w.active;
      s.node = std::move(w.node);
      out.push_back(std::move(s));
    }
  }
  ForgetA11yNumbers(keys, read, {pids.begin(), pids.end()}, all);
  return out;
}

Link* Linked(std::uint32_t number) {
  const auto found = A11yLinks().find(number);
  if (found == A11yLinks().end()) return nullptr;
  Link& link = found->second;
  if (link.remote == nullptr || link.remote->Lost() || link.stream == nullptr ||
      link.stream->Broken()) {
    A11yLinks().erase(found);
    return nullptr;
  }
  // The stream follows its window's size: a window resized since is its newest frame's size.
  if (const auto frame = link.stream->Newest(std::chrono::milliseconds(0))) {
    link.size = {static_cast<double>(frame->width), static_cast<double>(frame->height)};
  }
  return &link;
}

Link* LinkFor(const Shown& window, std::string* why) {
  if (Link* link = Linked(window.number)) return link;
  // Mutter records the focused window: asked only while this one is active, and the stream taken
  // as its only where it still is once the stream's first frame came and that has its size.
  const auto active = [&] { return atspi::ActiveNow(window.node).value_or(false); };
  if (!active()) {
    if (why) *why = "the window does not have the focus, and has no stream of its own yet";
    return nullptr;
  }
  Link link;
  link.remote = Remote::OpenFocused(why);
  if (link.remote == nullptr) return nullptr;
  link.stream = pw::Stream::Open(link.remote->node(), why);
  if (link.stream == nullptr) return nullptr;
  const auto frame = link.stream->Newest(kA11yFirstFrameWait);
  if (frame == nullptr || frame->width == 0 || frame->height == 0) {
    if (why) *why = "the focused window's stream gave no frame";
    return nullptr;
  }
  const double dw = frame->width - window.accessible.width;
  const double dh = frame->height - window.accessible.height;
  const bool fits = dw >= 0 && dh >= 0 && dw <= kMostA11yDecoration && dh <= kMostA11yDecoration;
  if (!fits) {
    if (why) {
      *why = "the focused window's stream (" + std::to_string(frame->width) + "x" +
             std::to_string(frame->height) + ") does not have the window's size";
    }
    return nullptr;
  }
  if (!active()) {
    if (why) *why = "the window lost the focus while its stream was made";
    return nullptr;
  }
  link.size = {static_cast<double>(frame->width), static_cast<double>(frame->height)};
  auto [it, added] = A11yLinks().insert_or_assign(window.number, std::move(link));
  return &it->second;
}

void Warm(std::vector<Shown>* list, const std::function<bool(std::int32_t pid)>& skip) {
  for (Shown& w : *list) {
    if (skip(w.pid)) continue;
    if (!w.active) {
      A11yColdWindows().erase(w.number);
      continue;
    }
    if (A11yColdWindows().contains(w.number)) continue;
    const Link* link = LinkFor(w, nullptr);
    if (link == nullptr) {
      A11yColdWindows().insert(w.number);
      continue;
    }
    w.frame.width = std::max(w.accessible.width, link->size.width);
    w.frame.height = std::max(w.accessible.height, link->size.height);
  }
}

}  // namespace tactile::platform::gnome::a11y

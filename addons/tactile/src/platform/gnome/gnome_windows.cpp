#include "platform/gnome/gnome_windows.h"

#include <algorithm>
#include <map>

#include "platform/utf16.h"

namespace tactile::platform::gnome {
namespace {

// The process each shell window belongs to, once found (it never changes while the window lives).
std::map<std::uint64_t, std::int32_t>& Owners() {
  static std::map<std::uint64_t, std::int32_t> owners;
  return owners;
}

// Each placed window's buffer as last read, with the shell's frame it was read for: while the
// shell gives the same frame (a resize, or GTK's shadow going with a maximise, changes it) the
// buffer is the same, and the accessibility bus is not asked again.
struct Sized {
  double shell_width = 0;
  double shell_height = 0;
  Rect frame;
};
std::map<std::uint64_t, Sized>& Sizes() {
  static std::map<std::uint64_t, Sized> sizes;
  return sizes;
}

// Forgets the windows that are gone.
void Forget(const std::vector<Window>& live) {
  const auto gone = [&](const auto& entry) {
    return std::none_of(live.begin(), live.end(),
                        [&](const Window& w) { return w.id == entry.first; });
  };
  std::erase_if(Owners(), gone);
  std::erase_if(Sizes(), gone);
}

// The shell's list as last read, with the count of the shell's announcements it was read at.
struct LastList {
  std::optional<std::vector<Window>> list;
  std::uint64_t changes = 0;
};
LastList& Last() {
  static LastList last;
  return last;
}

}  // namespace

std::optional<std::vector<Window>> Fresh(std::string* why) {
  // Counted before asking: a change announced while the list is read makes the next use read it
  // again.
  const std::uint64_t changes = ShellChanges();
  auto list = Windows(why);
  Last() = {list, changes};
  return list;
}

std::optional<std::vector<Window>> Kept(std::string* why) {
  if (Last().list && ShellChanges() == Last().changes) return Last().list;
  return Fresh(why);
}

std::int32_t KnownOwner(std::uint64_t id) {
  const auto found = Owners().find(id);
  return found == Owners().end() ? 0 : found->second;
}

std::optional<Rect> KnownFrame(const Window& window) {
  const auto found = Sizes().find(window.id);
  if (found == Sizes().end() || found->second.shell_width != window.width ||
      found->second.shell_height != window.height) {
    return std::nullopt;
  }
  return found->second.frame;
}

Size AccessibleSize(Desktop& inner, std::int32_t pid, const std::string& title) {
  Size out;
  const Element a = inner.CreateApplicationElement(pid);
  if (a == 0) return out;
  AttrValue ws;
  if (inner.CopyAttributeValue(a, "AXWindows", &ws) == kAxSuccess) {
    for (Element w : ws.elements) {
      AttrValue t;
      AttrValue size;
      if (inner.CopyAttributeValue(w, "AXTitle", &t) == kAxSuccess &&
          t.type == AttrValue::Type::kString && Utf16ToUtf8Lossy(t.string) == title &&
          inner.CopyAttributeValue(w, "AXSize", &size) == kAxSuccess &&
          size.type == AttrValue::Type::kSize) {
        out = size.size;
      }
      inner.ReleaseValue(t);
      inner.ReleaseValue(size);
      if (out.width > 0) break;
    }
  }
  inner.ReleaseValue(ws);
  inner.Release(a);
  return out;
}

std::vector<Placed> Place(Desktop& inner, const std::vector<Window>& list) {
  Forget(list);
  // Every window placed before with the frame it has now: placed as then.
  {
    std::vector<Placed> placed;
    bool all = true;
    for (const Window& w : list) {
      if (w.hidden) continue;
      const auto owner = Owners().find(w.id);
      const auto sized = Sizes().find(w.id);
      if (owner == Owners().end() || sized == Sizes().end() ||
          sized->second.shell_width != w.width || sized->second.shell_height != w.height) {
        all = false;
        break;
      }
      placed.push_back({w, owner->second, sized->second.frame});
    }
    if (all) return placed;
  }
  // The shell names no process: a window is given to the process whose accessible window has
  // its title, and sized from that accessible window.
  struct Accessible {
    std::int32_t pid;
    std::string title;
    Size size;
  };
  std::vector<Accessible> accessible;
  for (const RunningApp& app : inner.RunningApplications()) {
    const Element a = inner.CreateApplicationElement(app.pid);
    if (a == 0) continue;
    AttrValue ws;
    if (inner.CopyAttributeValue(a, "AXWindows", &ws) == kAxSuccess) {
      for (Element w : ws.elements) {
        AttrValue title;
        AttrValue size;
        Accessible entry{app.pid, {}, {}};
        if (inner.CopyAttributeValue(w, "AXTitle", &title) == kAxSuccess &&
            title.type == AttrValue::Type::kString) {
          entry.title = Utf16ToUtf8Lossy(title.string);
        }
        if (inner.CopyAttributeValue(w, "AXSize", &size) == kAxSuccess &&
            size.type == AttrValue::Type::kSize) {
          entry.size = size.size;
        }
        accessible.push_back(std::move(entry));
        inner.ReleaseValue(title);
        inner.ReleaseValue(size);
      }
    }
    inner.ReleaseValue(ws);
    inner.Release(a);
  }
  std::vector<Placed> placed;
  std::vector<bool> used(accessible.size(), false);
  const auto place = [&](const Window& w, std::size_t i) {
    used[i] = true;
    Placed p;
    p.window = w;
    p.pid = accessible[i].pid;
    p.frame = {0, 0, std::max(w.width, accessible[i].size.width),
               std::max(w.height, accessible[i].size.height)};
    Owners().try_emplace(w.id, p.pid);
    Sizes()[w.id] = {w.width, w.height, p.frame};
    placed.push_back(std::move(p));
  };
  // First by title; then a window whose accessible window has another title (or none: GTK's
  // widget factory names none) by its shape, where one alone fits: the same size, larger by the
  // same both ways (GTK's shadow), or smaller with a title bar above it (Qt).
  std::vector<const Window*> untitled;
  for (const Window& w : list) {
    if (w.hidden) continue;
    std::size_t found = accessible.size();
    for (std::size_t i = 0; i < accessible.size() && found == accessible.size(); ++i) {
      if (!used[i] && accessible[i].title == w.title) found = i;
    }
    if (found < accessible.size()) {
      place(w, found);
    } else if (!w.x11) {
      // An XWayland client's window is found by its title only: its shape in the shell's list
      // (with mutter's title bar) is no toolkit's.
      untitled.push_back(&w);
    }
  }
  for (const Window* w : untitled) {
    std::size_t found = accessible.size();
    int fits = 0;
    for (std::size_t i = 0; i < accessible.size(); ++i) {
      const double dw = accessible[i].size.width - w->width;
      const double dh = accessible[i].size.height - w->height;
      const bool fit = (dw == 0 && dh == 0) || (dw > 0 && dw == dh) || (dw <= 0 && dh < 0 && dw >= dh);
      if (!used[i] && fit) {
        found = i;
        ++fits;
      }
    }
    if (fits == 1) place(*w, found);
  }
  return placed;
}

}  // namespace tactile::platform::gnome

#include "platform/sway/wayland_desktop.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/atspi/linux_atspi.h"
#include "platform/wayland/wayland_keys.h"
#include "platform/wayland/wayland_session.h"

namespace tactile::platform {
namespace {

using wlkeys::Characters;
using wlkeys::CharKeysym;
using wlkeys::FlagKey;
using wlkeys::Inside;
using wlkeys::kFlagKeys;
using wlkeys::kVirtualKeys;
using wlkeys::VirtualKey;

// How long a question to the compositor's IPC may take.
constexpr std::chrono::milliseconds kIpcWait{1000};
// How long input waits for the target's window to take the focus.
constexpr std::chrono::milliseconds kWaylandFocusWait{1000};
constexpr std::chrono::milliseconds kFocusPoll{2};

}  // namespace

bool WaylandSession() {
  static const bool chosen = [] {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* sway = std::getenv("SWAYSOCK");
    if (wayland == nullptr || *wayland == '\0' || sway == nullptr || *sway == '\0') return false;
    const auto globals = wl::Probe();
    return globals && (globals->virtual_pointer || globals->virtual_keyboard);
  }();
  return chosen;
}

WaylandDesktop::WaylandDesktop() = default;

WaylandDesktop::~WaylandDesktop() {
  // Buttons this call pressed are released whatever happened.
  if (session_ != nullptr && !buttons_down_.empty()) {
    for (std::uint32_t b : buttons_down_) session_->Button(b, false);
    session_->Roundtrip();
  }
}

const std::vector<sway::View>& WaylandDesktop::Views() {
  if (!views_) views_ = sway::Views(kIpcWait).value_or(std::vector<sway::View>{});
  return *views_;
}

bool WaylandDesktop::OnX(std::int32_t pid) {
  bool any = false;
  for (const sway::View& v : Views()) {
    if (v.pid != pid) continue;
    if (!v.xwayland) return false;
    any = true;
  }
  return any;
}

Rect WaylandDesktop::Layout() {
  if (!layout_) {
    Rect box;
    bool first = true;
    for (const Rect& r : Screens()) {
      if (first) {
        box = r;
        first = false;
        continue;
      }
      const double x1 = std::max(box.x + box.width, r.x + r.width);
      const double y1 = std::max(box.y + box.height, r.y + r.height);
      box.x = std::min(box.x, r.x);
      box.y = std::min(box.y, r.y);
      box.width = x1 - box.x;
      box.height = y1 - box.y;
    }
    layout_ = box;
  }
  return *layout_;
}

// --- Process and applications

bool WaylandDesktop::IsProcessTrusted() {
  if (!views_) {
    auto views = sway::Views(kIpcWait);
    if (!views) return false;
    views_ = std::move(*views);
  }
  return inner_->IsProcessTrusted();
}

std::vector<RunningApp> WaylandDesktop::RunningApplications() {
  std::vector<RunningApp> apps = inner_->RunningApplications();
  for (RunningApp& app : apps) {
    for (const sway::View& v : Views()) {
      if (v.pid != app.pid) continue;
      app.activation_policy = 0;
      // An XWayland client keeps the id the X layer gives it.
      if (!v.xwayland && !v.app_id.empty()) app.bundle_id = v.app_id;
      break;
    }
  }
  return apps;
}

Point WaylandDesktop::WindowRelativeOrigin(Element window, const Rect& frame) {
  Point origin{frame.x, frame.y};
  AttrValue size;
  if (inner_->CopyAttributeValue(window, "AXSize", &size) != kAxSuccess ||
      size.type != AttrValue::Type::kSize) {
    return origin;
  }
  const double extra_w = size.size.width - frame.width;
  const double extra_h = size.size.height - frame.height;
  if (extra_w > 0 && extra_h > 0) {
    // Larger both ways: a client-side shadow around the window (GTK's, where it decorates
    // itself), which the compositor's frame leaves out; the frame sits in its middle, as near
    // as the sizes tell.
    origin.x -= extra_w / 2;
    origin.y -= extra_h / 2;
    return origin;
  }
  // Otherwise the compositor's own placing: a window larger than its tile (its least size) is
  // cut off at the right or bottom, one smaller than its tile is centred in it.
  if (extra_w < 0) origin.x += -extra_w / 2;
  if (extra_h < 0) origin.y += -extra_h / 2;
  return origin;
}

// --- Windows and screens

std::optional<std::vector<sway::View>> WaylandDesktop::NativeViews(bool fresh, bool* any_x) {
  auto views = fresh ? std::nullopt : views_;
  if (!views) views = sway::Views(kIpcWait);
  if (!views) return std::nullopt;
  views_ = *views;
  *any_x =
      std::any_of(views->begin(), views->end(), [](const sway::View& v) { return v.xwayland; });
  std::erase_if(*views, [](const sway::View& v) { return v.xwayland || !v.visible; });
  return views;
}

std::optional<std::vector<WindowListEntry>> WaylandDesktop::CopyWindowList(
    std::uint32_t options, std::uint32_t relative_to) {
  bool any_x = false;
  const auto views = NativeViews(false, &any_x);
  if (!views) return std::nullopt;
  std::vector<WindowListEntry> list;
  for (const sway::View& v : *views) {
    WindowListEntry e;
    e.owner_pid = v.pid;
    e.layer = 0;
    e.alpha = 1;
    e.bounds = v.content;
    e.number = static_cast<std::uint32_t>(v.con_id);
    list.push_back(e);
  }
  if (any_x) AppendXWindows(options, relative_to, &list);
  return list;
}

std::vector<Rect> WaylandDesktop::Screens() {
  std::vector<Rect> screens;
  for (const sway::Output& o : sway::Outputs(kIpcWait).value_or(std::vector<sway::Output>{})) {
    screens.push_back(o.rect);
  }
  return screens;
}

bool WaylandDesktop::FocusApplication(std::int32_t pid) {
  stopped_ = false;
  target_ = 0;
  target_pid_ = pid;
  views_.reset();
  session_ = wl::Shared();
  if (session_ == nullptr) return false;
  // The view that has the focus already, else the largest visible one, else any (on another
  // workspace, which focusing shows).
  const sway::View* best = nullptr;
  for (const sway::View& v : Views()) {
    if (v.pid != pid) continue;
    if (v.focused) {
      best = &v;
      break;
    }
    const auto area = [](const sway::View& w) { return w.content.width * w.content.height; };
    if (best == nullptr || (v.visible && !best->visible) ||
        (v.visible == best->visible && area(v) > area(*best))) {
      best = &v;
    }
  }
  if (best == nullptr) return false;
  const std::int64_t con = best->con_id;
  if (!best->focused && !sway::Command("[con_id=" + std::to_string(con) + "] focus", kIpcWait)) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWaylandFocusWait;
  for (;;) {
    views_.reset();
    for (const sway::View& v : Views()) {
      if (v.con_id == con && v.focused && v.visible) target_ = con;
    }
    if (target_ != 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kFocusPoll);
  }
  // Devices the seat gained just now: the application takes them in before the first event.
  if (target_ != 0 && session_->TakeNewDevices()) AwaitNewDevices(pid);
  return target_ != 0;
}

bool WaylandDesktop::InputStopped() { return stopped_; }

bool WaylandDesktop::MayPost(const Point* at) {
  if (stopped_ || target_ == 0 || session_ == nullptr || session_->Lost()) {
    stopped_ = true;
    return false;
  }
  views_.reset();
  // The focus is in the target window, or in another window of the same process (a dialog it
  // opened meanwhile), which then takes the input.
  const sway::View* focused = nullptr;
  for (const sway::View& v : Views()) {
    if (v.focused && v.visible && v.pid == target_pid_) focused = &v;
  }
  bool ok = focused != nullptr;
  if (ok && at != nullptr) {
    // The point lies on that window (the compositor's frame of it: a menu reaching past the
    // window's edge is not known here), and no floating window of another process covers it
    // (the focused floating window is the top one).
    ok = Inside(focused->content, *at);
    for (const sway::View& v : Views()) {
      if (ok && v.pid != target_pid_ && v.visible && v.floating && !focused->floating &&
          Inside(v.content, *at)) {
        ok = false;
      }
    }
  }
  if (!ok) stopped_ = true;
  return ok;
}

bool WaylandDesktop::CanType(const std::u16string& text) {
  for (char32_t c : Characters(text)) {
    if (CharKeysym(c) == 0) return false;
  }
  return true;
}

bool WaylandDesktop::TypeText(const std::u16string& text, std::uint64_t flags) {
  std::vector<std::uint32_t> syms;
  for (char32_t c : Characters(text)) {
    const std::uint32_t s = CharKeysym(c);
    if (s == 0) return false;
    syms.push_back(s);
  }
  std::size_t next = 0;
  while (next < syms.size()) {
    // As many characters as one keymap holds keys for.
    std::vector<std::uint32_t> chunk;
    std::set<std::uint32_t> distinct;
    std::size_t end = next;
    while (end < syms.size()) {
      if (!distinct.contains(syms[end]) && distinct.size() >= wl::Session::kMaxKeys) break;
      distinct.insert(syms[end]);
      chunk.push_back(syms[end]);
      ++end;
    }
    if (!session_->EnsureKeys(chunk)) return false;
    if (!MayPost(nullptr)) return false;
    for (const FlagKey& m : kFlagKeys) {
      if ((flags & m.flag) != 0) session_->Key(m.keysym, true);
    }
    for (std::uint32_t s : chunk) {
      session_->Key(s, true);
      session_->Key(s, false);
    }
    for (const FlagKey& m : kFlagKeys) {
      if ((flags & m.flag) != 0) session_->Key(m.keysym, false);
    }
    if (!session_->Roundtrip()) return false;
    next = end;
  }
  return true;
}

bool WaylandDesktop::PressKeyCode(std::uint16_t key_code, std::uint64_t flags) {
  for (const VirtualKey& k : kVirtualKeys) {
    if (k.code != key_code) continue;
    if (!session_->EnsureKeys({k.keysym}) || !MayPost(nullptr)) return false;
    for (const FlagKey& m : kFlagKeys) {
      if ((flags & m.flag) != 0) session_->Key(m.keysym, true);
    }
    session_->Key(k.keysym, true);
    session_->Key(k.keysym, false);
    for (const FlagKey& m : kFlagKeys) {
      if ((flags & m.flag) != 0) session_->Key(m.keysym, false);
    }
    return session_->Roundtrip();
  }
  return false;
}

void WaylandDesktop::PostToPid(std::int32_t, Event event) {
  InputSteps steps;
  steps.stopped = &stopped_;
  steps.buttons_down = &buttons_down_;
  steps.ready = session_ != nullptr;
  steps.targeted = target_ != 0;
  steps.may_post = [this](const Point* at) { return MayPost(at); };
  steps.move = [this](Point at) {
    session_->MoveTo(at, Layout());
    return true;
  };
  steps.release_move = [this](Point at) {
    if (MayPost(nullptr)) session_->MoveTo(at, Layout());
  };
  steps.button = [this](std::uint32_t button, bool down) {
    session_->Button(button, down);
    return true;
  };
  steps.wheel = [this](std::int32_t dy, std::int32_t dx) {
    session_->Wheel(dy, dx);
    return true;
  };
  // Its result is not the call's: a connection lost shows at the next question to sway
  // (MayPost).
  steps.flush = [this] {
    session_->Roundtrip();
    return true;
  };
  steps.before_keys = [] { return true; };
  steps.keys = [this](const SynthEvents::Record& k) {
    return k.unicode.empty() ? PressKeyCode(k.key_code, k.flags) : TypeText(k.unicode, k.flags);
  };
  PostSynthEvent(events_.Find(event), steps);
}

// --- Window capture

void WaylandDesktop::GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                                         ContentHandler handler) {
  bool any_x = false;
  const auto views = NativeViews(true, &any_x);
  if (!views) {
    handler(std::nullopt, false);
    return;
  }
  ShareableContent content;
  for (const sway::View& v : *views) {
    ShareableWindow w;
    w.window_id = static_cast<std::uint32_t>(v.con_id);
    w.frame = v.content;
    content.windows.push_back(std::move(w));
  }
  if (any_x) AppendXContent(exclude_desktop_windows, on_screen_windows_only, &content);
  handler(content, false);
}

void WaylandDesktop::CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                                  ImageHandler handler) {
  views_.reset();
  for (const sway::View& v : Views()) {
    if (v.xwayland || v.con_id != window.window_id) continue;
    if (session_ == nullptr) session_ = wl::Shared();
    std::vector<wl::Session::OutputPlace> places;
    for (const sway::Output& o : sway::Outputs(kIpcWait).value_or(std::vector<sway::Output>{})) {
      places.push_back({o.name, o.rect});
    }
    handler(session_ != nullptr && v.visible
                ? session_->Capture(v.content, config.width, config.height, places)
                : nullptr,
            false);
    return;
  }
  inner_->CaptureImage(window, config, std::move(handler));
}

}  // namespace tactile::platform

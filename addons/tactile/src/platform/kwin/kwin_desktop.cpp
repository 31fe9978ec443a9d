#include "platform/kwin/kwin_desktop.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "platform/kwin/kwin_capture.h"
#include "platform/kwin/kwin_input.h"
#include "platform/kwin/kwin_portal.h"
#include "platform/kwin/kwin_screencast.h"
#include "platform/atspi/linux_atspi.h"
#include "platform/wayland/wayland_clipboard.h"
#include "platform/wayland/wayland_session.h"
#include "platform/wayland/wayland_keys.h"

namespace tactile::platform {
namespace {

using wlkeys::Characters;
using wlkeys::CharKeysym;
using wlkeys::Inside;

// How long a question to KWin may take (it answers from its main loop, which a busy machine
// slows, as it does the accessibility bus's answers, which wait as long).
constexpr std::chrono::milliseconds kKwinWait{2000};
// How long input waits for the target's window to become the active one.
constexpr std::chrono::milliseconds kKwinFocusWait{1000};
constexpr std::chrono::milliseconds kKwinFocusPoll{2};
// How long a capture may take (KWin renders the window for it).
constexpr std::chrono::milliseconds kCaptureWait{2000};
// How long a window's new stream may take over its first frame (well under a second on a quiet
// machine, several on a loaded one, as GNOME's streams).
constexpr std::chrono::milliseconds kStreamFirstFrameWait{5000};
// Reading another application's clipboard text, and waiting for a pasted run to be read.
constexpr std::chrono::milliseconds kKwinClipboardWait{500};
constexpr std::chrono::milliseconds kKwinPastedWait{1000};
// Turns of an application's main loop after which it has taken in a paste's text.
constexpr int kKwinPasteTurns = 4;
constexpr std::chrono::milliseconds kKwinPasteReadLeast{20};
// Window numbers the add-on gives KWin's windows start above every X window id (29 bits).
constexpr std::uint32_t kFirstNumber = 0x40000000;

// Modifier keys held for the event flags (desktop.h), as evdev codes.
struct FlagKey {
  std::uint64_t flag;
  std::uint32_t code;
};
constexpr FlagKey kFlagKeys[] = {
    {kEventFlagMaskControl, KEY_LEFTCTRL},
    {kEventFlagMaskShift, KEY_LEFTSHIFT},
    {kEventFlagMaskAlternate, KEY_LEFTALT},
    {kEventFlagMaskCommand, KEY_LEFTMETA},
};

// The add-on's virtual key codes (ANSI key positions) and the evdev keys at those positions.
struct VirtualKey {
  std::uint16_t code;
  std::uint32_t evdev;
};
constexpr VirtualKey kVirtualKeys[] = {
    {0, KEY_A},    {1, KEY_S},        {2, KEY_D},      {3, KEY_F},       {4, KEY_H},
    {5, KEY_G},    {6, KEY_Z},        {7, KEY_X},      {8, KEY_C},       {9, KEY_V},
    {11, KEY_B},   {12, KEY_Q},       {13, KEY_W},     {14, KEY_E},      {15, KEY_R},
    {16, KEY_Y},   {17, KEY_T},       {31, KEY_O},     {32, KEY_U},      {34, KEY_I},
    {35, KEY_P},   {36, KEY_ENTER},   {37, KEY_L},     {38, KEY_J},      {40, KEY_K},
    {45, KEY_N},   {46, KEY_M},       {48, KEY_TAB},   {49, KEY_SPACE},  {51, KEY_BACKSPACE},
    {53, KEY_ESC}, {117, KEY_DELETE}, {123, KEY_LEFT}, {124, KEY_RIGHT}, {125, KEY_DOWN},
    {126, KEY_UP},
};

// The numbers given to KWin's window ids, for the life of the process.
struct Numbers {
  std::map<std::string, std::uint32_t> by_id;
  std::map<std::uint32_t, std::string> by_number;
  std::uint32_t Of(const std::string& id) {
    const auto it = by_id.find(id);
    if (it != by_id.end()) return it->second;
    const auto n = static_cast<std::uint32_t>(kFirstNumber + by_id.size());
    by_id[id] = n;
    by_number[n] = id;
    return n;
  }
};
Numbers& WindowNumbers() {
  static Numbers numbers;
  return numbers;
}

double Area(const Rect& r) { return r.width * r.height; }

}  // namespace

bool KwinSession() {
  static const bool chosen = [] {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0') return false;
    return kwin::KwinOnBus();
  }();
  return chosen;
}

KwinDesktop::KwinDesktop() = default;

KwinDesktop::~KwinDesktop() {
  // Buttons this call pressed are released whatever happened.
  if (input_ != nullptr && !buttons_down_.empty()) {
    for (std::uint32_t b : buttons_down_) input_->Button(b, false);
    input_->Roundtrip();
  }
}

const std::vector<kwin::Window>& KwinDesktop::Windows(bool fresh) {
  if (synced_ && !fresh) return windows_;
  if (scripting_ == nullptr) scripting_ = kwin::SharedScripting();
  windows_.clear();
  if (scripting_ != nullptr && scripting_->Sync(kKwinWait) && scripting_->Windows()) {
    windows_ = *scripting_->Windows();
  }
  synced_ = true;
  return windows_;
}

bool KwinDesktop::OnX(std::int32_t pid) {
  bool any = false;
  for (const kwin::Window& w : Windows()) {
    if (w.pid != pid) continue;
    if (!w.xwayland) return false;
    any = true;
  }
  return any;
}

// --- Process and applications

bool KwinDesktop::IsProcessTrusted() {
  if (scripting_ == nullptr) scripting_ = kwin::SharedScripting();
  if (scripting_ == nullptr || !scripting_->Sync(kKwinWait)) return false;
  return inner_->IsProcessTrusted();
}

std::vector<RunningApp> KwinDesktop::RunningApplications() {
  std::vector<RunningApp> apps = inner_->RunningApplications();
  for (RunningApp& app : apps) {
    for (const kwin::Window& w : Windows()) {
      if (w.pid != app.pid || !w.Visible()) continue;
      app.activation_policy = 0;
      // An XWayland client keeps the id the X layer gives it.
      if (!w.xwayland && !w.resource_class.empty()) app.bundle_id = w.resource_class;
      break;
    }
  }
  return apps;
}

Point KwinDesktop::WindowRelativeOrigin(Element window, const Rect& frame) {
  // The toolkit counts from its own window: the whole surface where its window is as large as the
  // surface (GTK 3 with its client-side shadow; a Qt window under KWin's title bar), else the
  // client's area within it (GTK 4 leaves its shadow out).
  AttrValue size;
  if (inner_->CopyAttributeValue(window, "AXSize", &size) != kAxSuccess ||
      size.type != AttrValue::Type::kSize) {
    return {frame.x, frame.y};
  }
  const std::int32_t pid = PidOf(window);
  for (const kwin::Window& w : Windows()) {
    if (pid != 0 && w.pid != pid) continue;
    const Rect c = w.Content();
    if (c.x != frame.x || c.y != frame.y || c.width != frame.width || c.height != frame.height) {
      continue;
    }
    if (std::abs(size.size.width - w.buffer.width) <= 1 &&
        std::abs(size.size.height - w.buffer.height) <= 1) {
      return {w.buffer.x, w.buffer.y};
    }
    break;
  }
  return {frame.x, frame.y};
}

// --- Windows and screens

std::optional<std::vector<WindowListEntry>> KwinDesktop::CopyWindowList(std::uint32_t options,
                                                                        std::uint32_t relative_to) {
  if (scripting_ == nullptr) scripting_ = kwin::SharedScripting();
  if (scripting_ == nullptr) return std::nullopt;
  std::vector<WindowListEntry> list;
  bool any_x = false;
  // Front to back, as the system's list is.
  const auto& windows = Windows();
  for (auto w = windows.rbegin(); w != windows.rend(); ++w) {
    any_x = any_x || w->xwayland;
    if (w->xwayland || !w->Visible()) continue;
    WindowListEntry e;
    e.owner_pid = w->pid;
    e.layer = 0;
    e.alpha = 1;
    e.bounds = w->Content();
    e.number = WindowNumbers().Of(w->id);
    list.push_back(e);
  }
  if (any_x) AppendXWindows(options, relative_to, &list);
  return list;
}

std::vector<Rect> KwinDesktop::Screens() {
  // What the windows lie on, as far as they tell: the add-on asks only the primary screen's
  // height, which positions in window space do not use.
  Rect box;
  for (const kwin::Window& w : Windows()) {
    if (!w.normal) continue;
    box.width = std::max(box.width, w.frame.x + w.frame.width);
    box.height = std::max(box.height, w.frame.y + w.frame.height);
  }
  return {box};
}

bool KwinDesktop::FocusApplication(std::int32_t pid) {
  stopped_ = false;
  refused_ = false;
  target_.clear();
  target_pid_ = pid;
  // Fake input where KWin grants it; else the target window's portal session, made once the
  // window is active (the dialog then comes up over it).
  input_ = kwin::FakeInputSink();
  // The window that is active already, else the largest shown one, else a minimised one (which
  // activating shows).
  const kwin::Window* best = nullptr;
  for (const kwin::Window& w : Windows(true)) {
    if (w.pid != pid || !w.normal || !w.on_current_desktop) continue;
    if (w.active) {
      best = &w;
      break;
    }
    if (best == nullptr || (!w.minimized && best->minimized) ||
        (w.minimized == best->minimized && Area(w.Content()) > Area(best->Content()))) {
      best = &w;
    }
  }
  if (best == nullptr) return false;
  const std::string id = best->id;
  if (!best->active && !scripting_->Activate(id, kKwinWait)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kKwinFocusWait;
  for (;;) {
    for (const kwin::Window& w : Windows(true)) {
      if (w.id == id && w.active && !w.minimized) target_ = id;
    }
    if (!target_.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kKwinFocusPoll);
  }
  if (!target_.empty() && input_ == nullptr) {
    kwin::PrunePortals(windows_);
    for (const kwin::Window& w : windows_) {
      if (w.id == target_) input_ = kwin::PortalSink(w, &why_, &refused_);
    }
    if (input_ == nullptr) target_.clear();
  }
  // Devices the seat gained just now: the application takes them in before the first event.
  if (!target_.empty() && input_->TakeNewDevices()) AwaitNewDevices(pid);
  return !target_.empty();
}

bool KwinDesktop::MayPost(const Point* at) {
  if (stopped_ || target_.empty() || input_ == nullptr || input_->Lost()) {
    stopped_ = true;
    return false;
  }
  // The active window is the target, or another window of its process (a dialog it opened
  // meanwhile), which then takes the input.
  const auto& windows = Windows(true);
  const kwin::Window* active = nullptr;
  std::size_t active_at = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (windows[i].active && windows[i].pid == target_pid_ && !windows[i].minimized) {
      active = &windows[i];
      active_at = i;
    }
  }
  bool ok = active != nullptr;
  for (const kwin::Window& w : windows) {
    if (w.id == target_) input_->Follow(w);
  }
  if (ok && at != nullptr) {
    // The point lies on that window (and in what the input reaches: a portal's window stream),
    // and no window of another process above it covers it.
    ok = Inside(active->Content(), *at) && input_->Reaches(*at);
    for (std::size_t i = active_at + 1; ok && i < windows.size(); ++i) {
      const kwin::Window& w = windows[i];
      if (w.pid != target_pid_ && !w.minimized && w.on_current_desktop && Inside(w.frame, *at)) {
        ok = false;
      }
    }
  }
  if (!ok) stopped_ = true;
  return ok;
}

bool KwinDesktop::CanType(const std::u16string& text) {
  for (char32_t c : Characters(text)) {
    if (CharKeysym(c) == 0) return false;
  }
  return true;
}

void KwinDesktop::Modifiers(std::uint64_t flags, bool down) {
  for (const FlagKey& m : kFlagKeys) {
    if ((flags & m.flag) != 0) input_->Key(m.code, down);
  }
}

bool KwinDesktop::PasteText(const std::u16string& text) {
  if (!wlclip::Available()) return false;
  const std::optional<std::u16string> old = wlclip::Text(kKwinClipboardWait);
  bool ok = wlclip::Own(text) && MayPost(nullptr);
  if (ok) {
    input_->Key(KEY_LEFTCTRL, true);
    input_->Key(KEY_V, true);
    input_->Key(KEY_V, false);
    input_->Key(KEY_LEFTCTRL, false);
    ok = input_->Roundtrip() && wlclip::WaitTaken(kKwinPastedWait);
    // The text was written to the reader's pipe, which a toolkit reads in later turns of its
    // main loop (and drops unread when the clipboard changes meanwhile).
    if (ok) atspi::Settle(target_pid_, kKwinPasteTurns, kKwinPasteReadLeast);
  }
  if (old) {
    wlclip::Own(*old);
  } else {
    wlclip::Clear();
  }
  return ok;
}

bool KwinDesktop::TypeText(const std::u16string& text, std::uint64_t flags) {
  // Runs of characters the user's keymap types, and runs of others, which are pasted.
  std::vector<kwin::KeyStroke> keys;
  std::u16string pasted;
  const auto flush_keys = [&]() {
    if (keys.empty()) return true;
    if (!MayPost(nullptr)) return false;
    Modifiers(flags, true);
    for (const kwin::KeyStroke& k : keys) {
      if (k.shift && (flags & kEventFlagMaskShift) == 0) input_->Key(KEY_LEFTSHIFT, true);
      input_->Key(k.code, true);
      input_->Key(k.code, false);
      if (k.shift && (flags & kEventFlagMaskShift) == 0) input_->Key(KEY_LEFTSHIFT, false);
    }
    Modifiers(flags, false);
    keys.clear();
    return input_->Roundtrip();
  };
  const auto flush_pasted = [&]() {
    if (pasted.empty()) return true;
    const bool ok = PasteText(pasted);
    pasted.clear();
    return ok;
  };
  for (char32_t c : Characters(text)) {
    const std::uint32_t sym = CharKeysym(c);
    if (sym == 0) return false;
    if (const auto stroke = input_->KeyFor(sym)) {
      if (!flush_pasted()) return false;
      keys.push_back(*stroke);
      continue;
    }
    if (!flush_keys()) return false;
    if (c >= 0x10000) {
      pasted += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      pasted += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      pasted += static_cast<char16_t>(c);
    }
  }
  return flush_keys() && flush_pasted();
}

bool KwinDesktop::PressKeyCode(std::uint16_t key_code, std::uint64_t flags) {
  for (const VirtualKey& k : kVirtualKeys) {
    if (k.code != key_code) continue;
    if (!MayPost(nullptr)) return false;
    Modifiers(flags, true);
    input_->Key(k.evdev, true);
    input_->Key(k.evdev, false);
    Modifiers(flags, false);
    return input_->Roundtrip();
  }
  return false;
}

void KwinDesktop::PostToPid(std::int32_t, Event event) {
  InputSteps steps;
  steps.stopped = &stopped_;
  steps.buttons_down = &buttons_down_;
  steps.ready = input_ != nullptr;
  steps.targeted = !target_.empty();
  steps.may_post = [this](const Point* at) { return MayPost(at); };
  steps.move = [this](Point at) {
    input_->MoveTo(at);
    return true;
  };
  steps.release_move = [this](Point at) {
    if (MayPost(nullptr)) input_->MoveTo(at);
  };
  steps.button = [this](std::uint32_t button, bool down) {
    input_->Button(button, down);
    return true;
  };
  steps.wheel = [this](std::int32_t dy, std::int32_t dx) {
    input_->Wheel(dy, dx);
    return true;
  };
  steps.flush = [this] { return input_->Roundtrip(); };
  steps.before_keys = [] { return true; };
  steps.keys = [this](const SynthEvents::Record& k) {
    return k.unicode.empty() ? PressKeyCode(k.key_code, k.flags) : TypeText(k.unicode, k.flags);
  };
  PostSynthEvent(events_.Find(event), steps);
}

// --- Window capture

void KwinDesktop::GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                                      ContentHandler handler) {
  if (scripting_ == nullptr) scripting_ = kwin::SharedScripting();
  if (scripting_ == nullptr) {
    handler(std::nullopt, false);
    return;
  }
  ShareableContent content;
  bool any_x = false;
  for (const kwin::Window& w : Windows(true)) {
    any_x = any_x || w.xwayland;
    if (w.xwayland || !w.Visible()) continue;
    ShareableWindow s;
    s.window_id = WindowNumbers().Of(w.id);
    s.frame = w.Content();
    content.windows.push_back(std::move(s));
  }
  if (any_x) AppendXContent(exclude_desktop_windows, on_screen_windows_only, &content);
  handler(content, false);
}

void KwinDesktop::CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                               ImageHandler handler) {
  const auto& numbers = WindowNumbers().by_number;
  const auto it = numbers.find(window.window_id);
  if (it == numbers.end()) {
    inner_->CaptureImage(window, config, std::move(handler));
    return;
  }
  // The window's stream where KWin grants this process its screencast protocol, else (or when
  // the stream gives nothing) its screenshot interface.
  std::shared_ptr<const Image> image;
  bool streams_refused = true;  // KWin hides its window streams from a program it refuses them
  if (kwin::Screencast* cast = kwin::SharedScreencast(); cast != nullptr && cast->Offered()) {
    streams_refused = false;
    image = cast->Capture(it->second, config.width, config.height, kStreamFirstFrameWait);
  }
  if (image == nullptr) {
    // KWin renders the client's whole surface: the window's own area is cut out of it.
    for (const kwin::Window& w : Windows(true)) {
      if (w.id != it->second) continue;
      image = kwin::CaptureWindow(scripting_->Bus(), w.id, w.buffer, w.Content(), config.width,
                                  config.height, kCaptureWait);
      break;
    }
  }
  if (image == nullptr && streams_refused) {
    // KWin refuses this program its window streams and its screenshots: the window's stream
    // through the desktop portal.
    for (const kwin::Window& w : Windows(true)) {
      if (w.id != it->second) continue;
      bool refused = false;
      image = kwin::PortalCapture(w, config.width, config.height, kStreamFirstFrameWait, &refused);
    }
  }
  handler(image, false);
}

}  // namespace tactile::platform

#include "platform/gnome/gnome_desktop.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "platform/gnome/gnome_clipboard.h"
#include "platform/pipewire/pipewire_stream.h"
#include "platform/gnome/gnome_seat.h"
#include "platform/gnome/gnome_windows.h"
#include "platform/atspi/linux_atspi.h"
#include "platform/atspi/linux_atspi_windows.h"
#include "platform/x11/linux_x11.h"
#include "platform/wayland/wayland_keys.h"
#include "platform/wayland/wayland_session.h"

namespace tactile::platform {
namespace {

using wlkeys::Characters;
using wlkeys::CharKeysym;
using wlkeys::Inside;

// How long a capture waits for a new stream's first frame (a new window stream takes 0.24 to
// 1 s over it on a quiet machine, several times that on a loaded one).
constexpr std::chrono::milliseconds kFirstFrameWait{5000};
// Turns of an application's main loop after which it has taken in a pointer or keyboard its
// seat just gained, and the least wait for it.
constexpr int kSettleTurns = 4;
constexpr std::chrono::milliseconds kNewDeviceFloor{50};
// How long reading another client's clipboard text may take, how long a paste of text the
// keymap cannot type waits for the application to read it, and the least time its reading
// takes once the text was written to it.
constexpr std::chrono::milliseconds kClipboardWait{500};
constexpr std::chrono::milliseconds kPasteWait{1000};
constexpr std::chrono::milliseconds kPasteReadFloor{20};
// How long the seat may take to show a device a session just gave it.
constexpr std::chrono::milliseconds kNewDeviceWait{1000};

// A window's session and stream, kept between calls.
struct Link {
  std::unique_ptr<gnome::Remote> remote;
  std::unique_ptr<pw::Stream> stream;
};
std::map<std::uint64_t, Link>& Links() {
  static std::map<std::uint64_t, Link> links;
  return links;
}

// Ends the sessions of windows that are gone.
void PruneLinks(const std::vector<gnome::Window>& live) {
  std::erase_if(Links(), [&](const auto& entry) {
    return std::none_of(live.begin(), live.end(),
                        [&](const gnome::Window& w) { return w.id == entry.first; });
  });
}

gnome::Remote* RemoteFor(std::uint64_t id, std::string* why, bool* refused = nullptr) {
  Link& link = Links()[id];
  if (link.remote != nullptr && link.remote->Lost()) {
    link.stream.reset();
    link.remote.reset();
  }
  if (link.remote == nullptr) link.remote = gnome::Remote::Open(id, why, refused);
  return link.remote.get();
}

pw::Stream* StreamFor(std::uint64_t id, std::string* why) {
  gnome::Remote* remote = RemoteFor(id, why);
  if (remote == nullptr) return nullptr;
  Link& link = Links()[id];
  if (link.stream != nullptr && link.stream->Broken()) link.stream.reset();
  if (link.stream == nullptr) link.stream = pw::Stream::Open(remote->node(), why);
  return link.stream.get();
}

// Where a keysym lies on mutter's keymap: typed by the key's first-level keysym `base`, with
// Shift held where `shift`. Mutter's keymap is the session's layout; the add-on reads the same
// default the session starts with (XKB_DEFAULT_* or the system's, "us").
//
// A keysym of a key's Shift level is typed with Shift pressed on its own rather than left to
// mutter: mutter presses and releases the level's Shift with the key itself, and tells the
// application the modifiers it holds when it hands the key over, which by then may be the ones
// of a later key. Keys whose other levels take more than Shift are left to mutter.
struct KeyOnMap {
  std::uint32_t base = 0;
  bool shift = false;
};
const std::unordered_map<std::uint32_t, KeyOnMap>& KeymapKeys() {
  static const std::unordered_map<std::uint32_t, KeyOnMap> keys = [] {
    std::unordered_map<std::uint32_t, KeyOnMap> out;
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (ctx == nullptr) return out;
    xkb_keymap* map = xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (map != nullptr) {
      const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(map, XKB_MOD_NAME_SHIFT);
      const xkb_mod_mask_t shift_mask = shift_index == XKB_MOD_INVALID ? 0 : 1u << shift_index;
      const auto first = [&](xkb_keycode_t k, xkb_level_index_t level) -> xkb_keysym_t {
        const xkb_keysym_t* list = nullptr;
        return xkb_keymap_key_get_syms_by_level(map, k, 0, level, &list) > 0 ? list[0] : 0;
      };
      // Levels 1 and 2 of the first layout, what a key alone or with Shift types; a keysym on
      // a key's first level anywhere is typed so.
      for (xkb_level_index_t level = 0; level < 2; ++level) {
        for (xkb_keycode_t k = xkb_keymap_min_keycode(map); k <= xkb_keymap_max_keycode(map); ++k) {
          if (level >= xkb_keymap_num_levels_for_key(map, k, 0)) continue;
          const xkb_keysym_t* list = nullptr;
          const int n = xkb_keymap_key_get_syms_by_level(map, k, 0, level, &list);
          KeyOnMap on;
          if (level == 1) {
            xkb_mod_mask_t masks[8];
            const std::size_t m = xkb_keymap_key_get_mods_for_level(map, k, 0, level, masks, 8);
            const bool by_shift = shift_mask != 0 && std::find(masks, masks + m, shift_mask) != masks + m;
            if (by_shift && first(k, 0) != 0) on = {static_cast<std::uint32_t>(first(k, 0)), true};
          }
          for (int i = 0; i < n; ++i) {
            out.try_emplace(list[i], on.base != 0 ? on : KeyOnMap{list[i], false});
          }
        }
      }
      xkb_keymap_unref(map);
    }
    xkb_context_unref(ctx);
    return out;
  }();
  return keys;
}

// Where the toolkit's accessible window starts in its buffer of `frame`'s size: nowhere else
// when the buffer is no larger (GTK, whose client-side shadow is part of its window); where it
// is larger, the decoration the toolkit draws itself lies outside its accessible window (Qt's
// title bar above it, an even border on the other sides).
Point DecorationOffset(Size window, const Rect& frame) {
  const double extra_w = std::max(0.0, frame.width - window.width);
  const double extra_h = std::max(0.0, frame.height - window.height);
  const double side = extra_w / 2;
  return {side, std::max(0.0, extra_h - side)};
}

// A frame scaled to the size asked by repeating (or leaving out) pixels.
std::shared_ptr<wl::RgbaImage> Scaled(const pw::Frame& frame, const CaptureConfig& config) {
  auto image = std::make_shared<wl::RgbaImage>(static_cast<std::uint32_t>(config.width),
                                               static_cast<std::uint32_t>(config.height));
  for (std::uint32_t y = 0; y < image->height; ++y) {
    const std::uint32_t sy = static_cast<std::uint32_t>(
        static_cast<std::uint64_t>(y) * frame.height / image->height);
    for (std::uint32_t x = 0; x < image->width; ++x) {
      const std::uint32_t sx = static_cast<std::uint32_t>(
          static_cast<std::uint64_t>(x) * frame.width / image->width);
      const std::uint8_t* in = frame.rgba.data() + (static_cast<std::size_t>(sy) * frame.width + sx) * 4;
      std::uint8_t* out = image->rgba.data() + (static_cast<std::size_t>(y) * image->width + x) * 4;
      std::copy(in, in + 4, out);
    }
  }
  return image;
}

}  // namespace

bool GnomeSession() {
  static const bool chosen = [] {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland == nullptr || *wayland == '\0') return false;
    return gnome::MutterOnBus();
  }();
  return chosen;
}

GnomeDesktop::GnomeDesktop() = default;

GnomeDesktop::~GnomeDesktop() {
  // Buttons this call pressed are released whatever happened.
  if (remote_ != nullptr) {
    for (std::uint32_t b : buttons_down_) remote_->Button(b, false);
    remote_->Flush();
  }
}

bool GnomeDesktop::InputStopped() {
  // The events went out without waiting for mutter's answers: they are read here, once.
  if (remote_ != nullptr && !remote_->Flush()) stopped_ = true;
  return stopped_;
}

const std::vector<gnome::Window>* GnomeDesktop::Shell(Read how) {
  if (shell_ && (how == Read::kKept || (how == Read::kOnce && read_))) return &*shell_;
  if (how == Read::kKept) {
    shell_ = gnome::Kept(&why_);
  } else {
    shell_ = gnome::Fresh(&why_);
    read_ = true;
  }
  return shell_ ? &*shell_ : nullptr;
}

std::int32_t GnomeDesktop::OwnerOf(std::uint64_t id) {
  const std::int32_t known = gnome::KnownOwner(id);
  if (known != 0 || windows_) return known;
  // A window not seen before is looked up on the accessibility bus, once a call.
  Windows(false);
  return gnome::KnownOwner(id);
}

const std::vector<gnome::Placed>* GnomeDesktop::Windows(bool fresh) {
  if (windows_ && !fresh) return &*windows_;
  const auto* list = Shell(fresh ? Read::kAgain : Read::kOnce);
  if (list == nullptr) {
    windows_.reset();
    return nullptr;
  }
  windows_ = gnome::Place(*inner_, *list);
  PruneLinks(*list);
  return &*windows_;
}

const gnome::Placed* GnomeDesktop::Find(std::uint32_t number) {
  const auto* windows = Windows(false);
  if (windows == nullptr) return nullptr;
  for (const gnome::Placed& p : *windows) {
    if (!p.window.x11 && static_cast<std::uint32_t>(p.window.id) == number) return &p;
  }
  return nullptr;
}

// --- Process and applications

bool GnomeDesktop::IsProcessTrusted() {
  if (a11y_) return gnome::MutterOnBus() && inner_->IsProcessTrusted();
  if (Shell(Read::kKept) == nullptr) return false;
  return inner_->IsProcessTrusted();
}

bool GnomeDesktop::OnX(std::int32_t pid) {
  if (a11y_) return XClient(pid);
  const auto* kept = Shell(Read::kKept);
  if (kept == nullptr) return false;
  // A copy: looking up a window not seen before reads the list anew.
  const std::vector<gnome::Window> shell = *kept;
  bool any = false;
  for (const gnome::Window& w : shell) {
    if (w.hidden || OwnerOf(w.id) != pid) continue;
    if (!w.x11) return false;
    any = true;
  }
  return any;
}

Point GnomeDesktop::StreamPoint(Point at) const {
  if (!target_x_) return at;
  return {at.x - target_frame_.x, at.y - target_frame_.y};
}

std::vector<RunningApp> GnomeDesktop::RunningApplications() {
  std::vector<RunningApp> apps = inner_->RunningApplications();
  if (a11y_) {
    for (RunningApp& app : apps) {
      if (XClient(app.pid)) continue;  // as X tells
      if (atspi::ShowsWindow(app.pid)) app.activation_policy = 0;
    }
    return apps;
  }
  const auto* kept = Shell(Read::kKept);
  if (kept == nullptr) return apps;
  // A copy: looking up a window not seen before reads the list anew.
  const std::vector<gnome::Window> shell = *kept;
  std::vector<std::pair<std::int32_t, const gnome::Window*>> owned;
  for (const gnome::Window& w : shell) {
    if (!w.hidden && !w.x11) owned.emplace_back(OwnerOf(w.id), &w);
  }
  for (RunningApp& app : apps) {
    for (const auto& [pid, w] : owned) {
      if (pid != app.pid) continue;
      app.activation_policy = 0;
      if (!w->wm_class.empty()) app.bundle_id = w->wm_class;
      break;
    }
  }
  return apps;
}

Point GnomeDesktop::WindowRelativeOrigin(Element window, const Rect& frame) {
  AttrValue size;
  Point origin{frame.x, frame.y};
  if (inner_->CopyAttributeValue(window, "AXSize", &size) == kAxSuccess &&
      size.type == AttrValue::Type::kSize) {
    const Point offset = DecorationOffset(size.size, frame);
    origin.x += offset.x;
    origin.y += offset.y;
  }
  return origin;
}

// --- Windows and screens

std::optional<std::vector<WindowListEntry>> GnomeDesktop::CopyWindowList(
    std::uint32_t options, std::uint32_t relative_to) {
  if (a11y_) {
    std::vector<WindowListEntry> list;
    // The active window's stream is made now, where it has none: its frame is then the one
    // input and capture use from the start.
    Shown();
    gnome::a11y::Warm(&*shown_, [this](std::int32_t pid) { return XClient(pid); });
    for (const gnome::a11y::Shown& w : Shown()) {
      if (XClient(w.pid)) continue;
      WindowListEntry e;
      e.owner_pid = w.pid;
      e.layer = 0;
      e.alpha = 1;
      e.bounds = w.frame;
      e.number = w.number;
      list.push_back(e);
    }
    if (AnyXClient()) AppendXWindows(options, relative_to, &list);
    return list;
  }
  const auto* windows = Windows(false);
  if (windows == nullptr) return std::nullopt;
  std::vector<WindowListEntry> list;
  bool any_x = false;
  for (const gnome::Placed& p : *windows) {
    any_x = any_x || p.window.x11;
    if (p.window.x11) continue;
    WindowListEntry e;
    e.owner_pid = p.pid;
    e.layer = 0;
    e.alpha = 1;
    e.bounds = p.frame;
    e.number = static_cast<std::uint32_t>(p.window.id);
    list.push_back(e);
  }
  // XWayland clients' windows as X lists them.
  if (any_x) AppendXWindows(options, relative_to, &list);
  return list;
}

std::vector<Rect> GnomeDesktop::Screens() {
  // No screen position is known: every window is placed in a space of its own at (0, 0), and
  // the screen given is the one that holds the largest of them.
  Rect screen;
  if (a11y_) {
    for (const gnome::a11y::Shown& w : Shown()) {
      screen.width = std::max(screen.width, w.frame.width);
      screen.height = std::max(screen.height, w.frame.height);
    }
  } else if (const auto* windows = Windows(false)) {
    for (const gnome::Placed& p : *windows) {
      if (p.window.x11) continue;
      screen.width = std::max(screen.width, p.frame.width);
      screen.height = std::max(screen.height, p.frame.height);
    }
  }
  return {screen};
}

// --- Synthesised events

bool GnomeDesktop::FocusApplication(std::int32_t pid) {
  stopped_ = false;
  refused_ = false;
  target_ = 0;
  target_x_ = false;
  target_pid_ = pid;
  remote_ = nullptr;
  if (a11y_) return FocusAccessible(pid);
  // As this call found them (the list as last read, while the shell announced no change); the
  // focus is looked at again before each batch.
  const auto* kept = Shell(Read::kKept);
  if (kept == nullptr) return false;
  // A copy: looking up a window not seen before reads the list anew.
  const std::vector<gnome::Window> shell = *kept;
  // The process's focused window: GNOME lets no client bring a window forward, so a process
  // whose windows all lack the focus cannot be given input.
  const gnome::Window* focused = nullptr;
  for (const gnome::Window& w : shell) {
    if (w.focused && !w.hidden && OwnerOf(w.id) == pid) focused = &w;
  }
  if (focused == nullptr) return false;
  target_ = focused->id;
  target_x_ = focused->x11;
  if (target_x_) {
    // An XWayland client's: the stream's space is the X window that holds the client (mutter's
    // frame, where it draws one), wherever X has it. The process's front window is taken, as
    // X lists them front to back.
    Display* display = x11::SharedDisplay();
    std::optional<Rect> outer;
    if (display != nullptr) {
      for (const x11::ClientWindow& c : x11::ClientWindows(display)) {
        if (c.pid != pid || c.override_redirect) continue;
        outer = x11::OuterFrame(display, c.id);
        break;
      }
    }
    if (!outer) return false;
    target_frame_ = *outer;
    remote_ = RemoteFor(target_, &why_);
    return remote_ != nullptr;
  }
  // The window's buffer, as the window list gives it: as placed before while its frame is the
  // same, else from its accessible window.
  if (const auto known = gnome::KnownFrame(*focused)) {
    target_frame_ = *known;
  } else {
    const Size accessible = gnome::AccessibleSize(*inner_, pid, focused->title);
    target_frame_ = {0, 0, std::max(focused->width, accessible.width),
                     std::max(focused->height, accessible.height)};
    if (accessible.width <= 0) {
      // An accessible window of another title: as the placed windows found it.
      if (const auto* windows = Windows(false)) {
        for (const gnome::Placed& p : *windows) {
          if (p.window.id == target_) target_frame_ = p.frame;
        }
      }
    }
  }
  remote_ = RemoteFor(target_, &why_, &refused_);
  return remote_ != nullptr;
}

bool GnomeDesktop::SharedApplication(const std::vector<gnome::Window>& list) const {
  for (const gnome::Window& focused : list) {
    if (!focused.focused) continue;
    for (const gnome::Window& w : list) {
      if (w.id != focused.id && w.app_id == focused.app_id &&
          (gnome::KnownOwner(w.id) == 0 || gnome::KnownOwner(w.id) != gnome::KnownOwner(focused.id))) {
        return true;
      }
    }
  }
  return false;
}

bool GnomeDesktop::MayPost(const Point* at) {
  if (stopped_ || remote_ == nullptr || remote_->Lost()) {
    stopped_ = true;
    return false;
  }
  if (a11y_) return MayPostAccessible(at);
  // Looked at right before the batch, in the shell's list as last read while the shell announced
  // no change since (it announces windows opening and closing and the focus moving to another
  // application): the target window is still there and the focus is still in its process (in
  // the target window, or a dialog it opened meanwhile, which then takes the keys). The owners
  // of windows seen before are known; a window new since is looked up on the accessibility bus.
  bool ok = false;
  bool there = false;
  bool unknown = false;
  auto list = gnome::Kept(&why_);
  // The focus moving between windows of one application goes unannounced: where the focused
  // window's application has windows of another process (or of one not known yet), the list is
  // read anew.
  if (list && SharedApplication(*list)) list = gnome::Fresh(&why_);
  if (list) {
    for (const gnome::Window& w : *list) {
      if (w.id == target_) there = true;
      if (!w.focused) continue;
      const std::int32_t owner = gnome::KnownOwner(w.id);
      if (owner == 0) {
        unknown = true;
      } else if (owner == target_pid_) {
        ok = true;
      }
    }
  }
  if (there && !ok && unknown) {
    if (const auto* windows = Windows(true)) {
      for (const gnome::Placed& p : *windows) {
        if (p.pid == target_pid_ && p.window.focused) ok = true;
      }
    }
  }
  ok = ok && there;
  // Pointer positions go to the target window's stream: a point outside its buffer would be
  // clamped to its edge by mutter, so it is refused.
  if (ok && at != nullptr) ok = Inside(target_frame_, *at);
  if (!ok) stopped_ = true;
  return ok;
}

void GnomeDesktop::NewDevice(bool pointer, bool keyboard) {
  // The session's first event of a kind may have given the seat that device: once mutter has
  // told the clients (the add-on's own connection hears it with the application's), the
  // application takes it in over a few turns of its main loop (answers on the accessibility
  // bus tell).
  gnome::WaitSeat(pointer, keyboard, kNewDeviceWait);
  atspi::Settle(target_pid_, kSettleTurns, kNewDeviceFloor);
}

bool GnomeDesktop::CanType(const std::u16string& text) {
  const auto& keys = KeymapKeys();
  bool paste = false;
  for (char32_t c : Characters(text)) {
    const std::uint32_t s = CharKeysym(c);
    if (s == 0) return false;
    if (!keys.contains(s)) paste = true;
  }
  // What the keymap has no key for is pasted.
  return !paste || gnome::clip::Available(&why_);
}

bool GnomeDesktop::Key(std::uint32_t keysym) {
  return remote_->Keysym(keysym, true) && remote_->Keysym(keysym, false);
}

bool GnomeDesktop::Modifier(std::uint32_t keysym, bool down) {
  // Mutter tells the application the modifiers it holds when it hands a key over, which are a
  // later change's where that change overtook the key: the keys before a change have gone
  // through mutter before it goes, and it has before the next key.
  return remote_->Settle() && remote_->Keysym(keysym, down) && remote_->Settle();
}

bool GnomeDesktop::Modifiers(std::uint64_t flags, bool down) {
  bool ok = true;
  for (const wlkeys::FlagKey& m : wlkeys::kFlagKeys) {
    // Released whatever became of the others.
    if ((flags & m.flag) != 0 && (ok || !down)) ok = Modifier(m.keysym, down) && ok;
  }
  return ok;
}

bool GnomeDesktop::TypeText(const std::u16string& text, std::uint64_t flags) {
  const auto& keys = KeymapKeys();
  // The text between line breaks and tabs (which are typed, as keys) is typed where the keymap
  // holds every character of it, else pasted whole: one paste, with the clipboard's text put
  // back once, rather than one for each run of characters the keymap lacks.
  std::vector<std::uint32_t> syms;
  std::u16string stretch;
  bool typeable = true;
  const auto type = [&](const std::vector<std::uint32_t>& list) {
    if (list.empty()) return true;
    if (!MayPost(nullptr)) return false;
    bool ok = Modifiers(flags, true);
    // Shift is pressed and released on its own, only where the next character needs it changed
    // (and not where the caller holds it).
    const bool held = (flags & kEventFlagMaskShift) != 0;
    bool shifted = false;
    for (std::uint32_t s : list) {
      if (!ok) break;
      const auto found = keys.find(s);
      const KeyOnMap on = found != keys.end() ? found->second : KeyOnMap{s, false};
      if (!held && on.shift != shifted) {
        ok = Modifier(XKB_KEY_Shift_L, on.shift);
        shifted = on.shift;
      }
      ok = ok && Key(on.base);
    }
    if (shifted) ok = Modifier(XKB_KEY_Shift_L, false) && ok;
    return Modifiers(flags, false) && ok;
  };
  const auto flush = [&] {
    const bool ok = typeable ? type(syms) : PasteText(stretch);
    syms.clear();
    stretch.clear();
    typeable = true;
    return ok;
  };
  for (char32_t c : Characters(text)) {
    const std::uint32_t s = CharKeysym(c);
    if (s == 0) return false;
    if (s == XKB_KEY_Return || s == XKB_KEY_Tab) {
      if (!flush() || !type({s})) return false;
      continue;
    }
    syms.push_back(s);
    if (!keys.contains(s)) typeable = false;
    if (c >= 0x10000) {
      stretch += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      stretch += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      stretch += static_cast<char16_t>(c);
    }
  }
  return flush();
}

bool GnomeDesktop::PasteText(const std::u16string& text) {
  // As paste does: the clipboard's text is set aside, the text put there and pasted with
  // ctrl+v, and once the application has read it the old text is put back.
  const std::optional<std::u16string> old = gnome::clip::Text(kClipboardWait);
  if (!gnome::clip::Own(text)) return false;
  bool ok = MayPost(nullptr);
  if (ok) {
    // Without Control in effect, the v would be typed as text.
    ok = Modifier(XKB_KEY_Control_L, true) && Key(XKB_KEY_v);
    ok = Modifier(XKB_KEY_Control_L, false) && ok;
  }
  if (ok) ok = WaitPasteboardTaken(kPasteWait);
  if (old) {
    gnome::clip::Own(*old);
  } else {
    gnome::clip::Clear();
  }
  return ok;
}

bool GnomeDesktop::PressKeyCode(std::uint16_t key_code, std::uint64_t flags) {
  for (const wlkeys::VirtualKey& k : wlkeys::kVirtualKeys) {
    if (k.code != key_code) continue;
    if (!MayPost(nullptr)) return false;
    const bool ok = Modifiers(flags, true) && Key(k.keysym);
    return Modifiers(flags, false) && ok;
  }
  return false;
}

void GnomeDesktop::PostToPid(std::int32_t, Event event) {
  InputSteps steps;
  steps.stopped = &stopped_;
  steps.buttons_down = &buttons_down_;
  steps.ready = remote_ != nullptr;
  steps.targeted = target_ != 0;
  steps.may_post = [this](const Point* at) { return MayPost(at); };
  // Points go in the window stream's space; a device's first event is announced to the seat.
  steps.move = [this](Point at) {
    const bool first = !remote_->Pointed();
    const Point to = StreamPoint(at);
    if (!remote_->MoveTo(to.x, to.y)) return false;
    pointer_at_ = at;
    if (first) NewDevice(true, false);
    return true;
  };
  // Released where it was pressed unless it moved (a drag's end), and only there while the
  // target may still be given input.
  steps.release_move = [this](Point at) {
    const Point to = StreamPoint(at);
    if ((at.x != pointer_at_.x || at.y != pointer_at_.y) && MayPost(nullptr) &&
        remote_->MoveTo(to.x, to.y)) {
      pointer_at_ = at;
    }
  };
  steps.button = [this](std::uint32_t button, bool down) { return remote_->Button(button, down); };
  steps.wheel = [this](std::int32_t dy, std::int32_t dx) { return remote_->Wheel(dy, dx); };
  // Pointer events go without waiting, mutter's answers awaited once for the whole call
  // (InputStopped); keys wait for each answer (Key, Modifier).
  steps.flush = [] { return true; };
  steps.before_keys = [this] {
    if (remote_->Keyed()) return true;
    // A headless seat has no keyboard until a session sends a key: a Shift stroke, which types
    // nothing, goes first.
    if (!MayPost(nullptr) || !Modifier(XKB_KEY_Shift_L, true) ||
        !Modifier(XKB_KEY_Shift_L, false)) {
      return false;
    }
    NewDevice(false, true);
    return true;
  };
  steps.keys = [this](const SynthEvents::Record& k) {
    return k.unicode.empty() ? PressKeyCode(k.key_code, k.flags) : TypeText(k.unicode, k.flags);
  };
  PostSynthEvent(events_.Find(event), steps);
}

// --- Pasteboard: the clipboard through mutter's remote desktop (gnome_clipboard.h)

std::optional<std::u16string> GnomeDesktop::PasteboardString() {
  if (!gnome::clip::Available(&why_)) return std::nullopt;
  return gnome::clip::Text(kClipboardWait);
}

void GnomeDesktop::PasteboardClear() { gnome::clip::Clear(); }

void GnomeDesktop::PasteboardSetString(const std::u16string& text) { gnome::clip::Own(text); }

bool GnomeDesktop::WaitPasteboardTaken(std::chrono::milliseconds bound) {
  const auto start = std::chrono::steady_clock::now();
  if (!gnome::clip::WaitTaken(bound)) {
    // The application did not read what was pasted: the call fails rather than answer that it
    // pasted.
    stopped_ = true;
    return false;
  }
  // The text was written to the reader's pipe, which a toolkit reads in later turns of its main
  // loop and drops unread when the clipboard changes meanwhile (GTK): the old text is put back
  // only once the application has turned its loop a few times more, within the bound.
  const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start);
  atspi::Settle(target_pid_, kSettleTurns,
                std::clamp(left, std::chrono::milliseconds(0), kPasteReadFloor));
  return true;
}

// --- Window capture

void GnomeDesktop::GetShareableContent(bool exclude_desktop_windows, bool on_screen_windows_only,
                                       ContentHandler handler) {
  if (a11y_) {
    ShareableContent content;
    for (const gnome::a11y::Shown& w : Shown(true)) {
      if (XClient(w.pid)) continue;
      ShareableWindow s;
      s.window_id = w.number;
      s.frame = w.frame;
      content.windows.push_back(std::move(s));
    }
    if (AnyXClient()) AppendXContent(exclude_desktop_windows, on_screen_windows_only, &content);
    handler(content, false);
    return;
  }
  const auto* windows = Windows(true);
  if (windows == nullptr) {
    handler(std::nullopt, false);
    return;
  }
  ShareableContent content;
  bool any_x = false;
  for (const gnome::Placed& p : *windows) {
    any_x = any_x || p.window.x11;
    if (p.window.x11) continue;
    ShareableWindow w;
    w.window_id = static_cast<std::uint32_t>(p.window.id);
    w.frame = p.frame;
    content.windows.push_back(std::move(w));
  }
  if (any_x) AppendXContent(exclude_desktop_windows, on_screen_windows_only, &content);
  handler(content, false);
}

void GnomeDesktop::CaptureImage(const ShareableWindow& window, const CaptureConfig& config,
                                ImageHandler handler) {
  if (a11y_) {
    CaptureAccessible(window, config, std::move(handler));
    return;
  }
  const gnome::Placed* p = Find(window.window_id);
  if (p == nullptr) {
    // No window of the shell's own numbering: an XWayland client's, which X captures.
    inner_->CaptureImage(window, config, std::move(handler));
    return;
  }
  pw::Stream* stream = StreamFor(p->window.id, &why_);
  const auto frame = stream != nullptr ? stream->Newest(kFirstFrameWait) : nullptr;
  if (frame == nullptr || frame->width == 0 || frame->height == 0) {
    handler(nullptr, false);
    return;
  }
  handler(Scaled(*frame, config), false);
}

// --- Where the shell refuses its list: windows from the accessibility bus (gnome_accessible.h)

const std::vector<gnome::a11y::Shown>& GnomeDesktop::Shown(bool fresh) {
  if (!shown_ || fresh) {
    std::vector<std::int32_t> pids;
    for (const RunningApp& app : inner_->RunningApplications()) pids.push_back(app.pid);
    shown_ = gnome::a11y::List(pids);
  }
  return *shown_;
}

const std::vector<gnome::a11y::Shown>& GnomeDesktop::ShownOf(std::int32_t pid) {
  target_shown_ = gnome::a11y::List({pid}, false);
  return target_shown_;
}

bool GnomeDesktop::AnyXClient() {
  XClient(0);
  return !x_pids_->empty();
}

bool GnomeDesktop::XClient(std::int32_t pid) {
  if (!x_pids_) {
    x_pids_.emplace();
    if (Display* display = x11::SharedDisplay()) {
      for (const x11::ClientWindow& c : x11::ClientWindows(display)) {
        if (!c.override_redirect && c.pid != 0) x_pids_->insert(c.pid);
      }
    }
  }
  return x_pids_->contains(pid);
}

bool GnomeDesktop::FocusAccessible(std::int32_t pid) {
  // No client can bring a window forward here: input goes to the process's active window, through
  // its stream (made now, while it is active, where it has none), and to nothing where the
  // process has no active window.
  std::optional<Rect> outer;
  if (XClient(pid)) {
    // An XWayland client's: its stream's space is the X window that holds the client (mutter's
    // frame, where it draws one), wherever X has it; the stream must have that window's size.
    // The process's front window is taken, as X lists them front to back.
    if (Display* display = x11::SharedDisplay()) {
      for (const x11::ClientWindow& c : x11::ClientWindows(display)) {
        if (c.pid != pid || c.override_redirect) continue;
        outer = x11::OuterFrame(display, c.id);
        break;
      }
    }
    if (!outer) return false;
  }
  for (gnome::a11y::Shown w : ShownOf(pid)) {
    if (!w.active) continue;
    if (outer) w.accessible = {outer->width, outer->height};
    gnome::a11y::Link* link = gnome::a11y::LinkFor(w, &why_);
    if (link == nullptr) return false;
    target_ = w.number;
    target_x_ = outer.has_value();
    target_frame_ = outer ? *outer
                          : Rect{0, 0, std::max(w.accessible.width, link->size.width),
                                 std::max(w.accessible.height, link->size.height)};
    remote_ = link->remote.get();
    return true;
  }
  return false;
}

bool GnomeDesktop::MayPostAccessible(const Point* at) {
  // Asked of the application right before the batch: the target window, or another window of its
  // process (a dialog it opened, which then takes the keys), is the active one.
  bool ok = false;
  bool there = false;
  for (const gnome::a11y::Shown& w : target_shown_) {
    const std::optional<bool> active = atspi::ActiveNow(w.node);
    if (w.number == target_) there = active.has_value();
    ok = ok || active.value_or(false);
  }
  ok = ok && there;
  // A point outside the window's buffer would be clamped to its edge by mutter.
  if (ok && at != nullptr) ok = Inside(target_frame_, *at);
  if (!ok) stopped_ = true;
  return ok;
}

void GnomeDesktop::CaptureAccessible(const ShareableWindow& window, const CaptureConfig& config,
                                     ImageHandler handler) {
  gnome::a11y::Link* link = gnome::a11y::Linked(window.window_id);
  if (link == nullptr) {
    for (const gnome::a11y::Shown& w : Shown()) {
      if (w.number == window.window_id) link = gnome::a11y::LinkFor(w, &why_);
    }
  }
  if (link == nullptr) {
    // No window of the add-on's numbering: an XWayland client's, which X captures.
    if (window.window_id < gnome::a11y::kFirstNumber) {
      inner_->CaptureImage(window, config, std::move(handler));
    } else {
      handler(nullptr, false);
    }
    return;
  }
  const auto frame = link->stream->Newest(kFirstFrameWait);
  if (frame == nullptr || frame->width == 0 || frame->height == 0) {
    handler(nullptr, false);
    return;
  }
  handler(Scaled(*frame, config), false);
}

}  // namespace tactile::platform

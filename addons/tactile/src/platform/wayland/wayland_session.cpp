#include "platform/wayland/wayland_session.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <type_traits>

#include "virtual-keyboard-unstable-v1-client.h"
#include "wlr-screencopy-unstable-v1-client.h"
#include "wlr-virtual-pointer-unstable-v1-client.h"

namespace tactile::platform::wl {
namespace {

// How long a round trip or a capture may take before the compositor counts as gone.
constexpr auto kAnswerWait = std::chrono::seconds(2);
// The modifier keys every keymap holds, at the key codes of a usual keyboard.
struct ModifierKey {
  std::uint32_t keysym;
  std::uint32_t code;  // XKB key code (evdev code + 8)
  const char* modifier;
};
constexpr ModifierKey kModifierKeys[] = {
    {XKB_KEY_Shift_L, 50, "Shift"},
    {XKB_KEY_Control_L, 37, "Control"},
    {XKB_KEY_Alt_L, 64, "Mod1"},
    {XKB_KEY_Super_L, 133, "Mod4"},
};
constexpr std::uint32_t kFirstCode = 9;
constexpr std::uint32_t kLastCode = 255;

// An anonymous shared-memory file of `size` bytes; -1 on failure.
int SharedFile(std::size_t size) {
  const int fd = ::memfd_create("tactile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct GlobalsSeen {
  Globals globals;
};

void NoteGlobal(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  auto* seen = static_cast<GlobalsSeen*>(data);
  const std::string name = interface;
  if (name == zwlr_virtual_pointer_manager_v1_interface.name) seen->globals.virtual_pointer = true;
  if (name == zwp_virtual_keyboard_manager_v1_interface.name) seen->globals.virtual_keyboard = true;
  if (name == zwlr_screencopy_manager_v1_interface.name) seen->globals.screencopy = true;
  if (name == "zwlr_data_control_manager_v1") seen->globals.data_control = true;
  if (name == wl_seat_interface.name) seen->globals.seat = true;
}
void IgnoreGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kProbeListener = {NoteGlobal, IgnoreGlobalRemove};

void SeatCapabilities(void* data, wl_seat*, std::uint32_t caps) {
  *static_cast<std::uint32_t*>(data) = caps;
}
void SeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {SeatCapabilities, SeatName};

Session*& SharedSlot() {
  static Session* session = nullptr;
  return session;
}

}  // namespace

// The outputs as their wl_output objects describe them, and the keymap now sent.
struct Session::Impl {
  struct OutputInfo {
    wl_output* output = nullptr;
    std::uint32_t name = 0;
    std::int32_t x = 0, y = 0;           // layout position (geometry event)
    std::int32_t width = 0, height = 0;  // current mode, in pixels
    std::int32_t scale = 1;
    std::string output_name;  // version 4 and later
  };
  std::list<OutputInfo> outputs;  // a list: each entry's address is its listener's data
  std::map<std::uint32_t, std::uint32_t> keys;  // keysym -> XKB key code of the map sent
  std::map<std::uint32_t, std::uint32_t> modifier_masks;  // modifier keysym -> its mask there
  std::uint32_t depressed = 0;  // the modifiers held now
  xkb_context* xkb = nullptr;
  std::shared_ptr<void> binder;  // what the registry's listener binds globals into
  ~Impl() {
    for (OutputInfo& o : outputs) wl_output_destroy(o.output);
    if (xkb != nullptr) xkb_context_unref(xkb);
  }
};

namespace {

void OnGeometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t,
                std::int32_t, std::int32_t, const char*, const char*, std::int32_t) {
  auto* o = static_cast<Session::Impl::OutputInfo*>(data);
  o->x = x;
  o->y = y;
}
void OnMode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h,
            std::int32_t) {
  auto* o = static_cast<Session::Impl::OutputInfo*>(data);
  if ((flags & WL_OUTPUT_MODE_CURRENT) != 0) {
    o->width = w;
    o->height = h;
  }
}
void OnOutputDone(void*, wl_output*) {}
void OnScale(void* data, wl_output*, std::int32_t factor) {
  static_cast<Session::Impl::OutputInfo*>(data)->scale = std::max(factor, 1);
}
void OnName(void* data, wl_output*, const char* name) {
  static_cast<Session::Impl::OutputInfo*>(data)->output_name = name;
}
void OnDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {OnGeometry, OnMode, OnOutputDone, OnScale, OnName,
                                            OnDescription};

}  // namespace

std::optional<Globals> Probe() {
  wl_display* d = wl_display_connect(nullptr);
  if (d == nullptr) return std::nullopt;
  GlobalsSeen seen;
  wl_registry* r = wl_display_get_registry(d);
  wl_registry_add_listener(r, &kProbeListener, &seen);
  const bool ok = wl_display_roundtrip(d) >= 0;
  wl_registry_destroy(r);
  wl_display_disconnect(d);
  if (!ok) return std::nullopt;
  return seen.globals;
}

Session* Shared() {
  Session*& s = SharedSlot();
  if (s != nullptr && s->Lost()) {
    delete s;
    s = nullptr;
  }
  if (s == nullptr) {
    auto fresh = std::unique_ptr<Session>(new Session());
    if (!fresh->Open()) return nullptr;
    s = fresh.release();
  }
  return s;
}

namespace {

struct Binder {
  Session* session;
  wl_seat** seat;
  wl_shm** shm;
  zwlr_virtual_pointer_manager_v1** pointers;
  zwp_virtual_keyboard_manager_v1** keyboards;
  zwlr_screencopy_manager_v1** screencopy;
  std::list<Session::Impl::OutputInfo>* outputs;
};

void BindGlobal(void* data, wl_registry* r, std::uint32_t name, const char* interface,
                std::uint32_t version) {
  auto* b = static_cast<Binder*>(data);
  const std::string i = interface;
  if (i == wl_seat_interface.name && *b->seat == nullptr) {
    *b->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
  } else if (i == wl_shm_interface.name) {
    *b->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  } else if (i == zwlr_virtual_pointer_manager_v1_interface.name) {
    *b->pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (i == zwp_virtual_keyboard_manager_v1_interface.name) {
    *b->keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (i == zwlr_screencopy_manager_v1_interface.name) {
    *b->screencopy = static_cast<zwlr_screencopy_manager_v1*>(
        wl_registry_bind(r, name, &zwlr_screencopy_manager_v1_interface, 1));
  } else if (i == wl_output_interface.name) {
    b->outputs->push_back({});
    Session::Impl::OutputInfo& o = b->outputs->back();
    o.name = name;
    o.output = static_cast<wl_output*>(
        wl_registry_bind(r, name, &wl_output_interface, std::min<std::uint32_t>(version, 4)));
    wl_output_add_listener(o.output, &kOutputListener, &o);
  }
}
// An output that went (unplugged, or removed by the compositor).
void ForgetGlobal(void* data, wl_registry*, std::uint32_t name) {
  auto* b = static_cast<Binder*>(data);
  std::erase_if(*b->outputs, [name](Session::Impl::OutputInfo& o) {
    if (o.name != name) return false;
    wl_output_destroy(o.output);
    return true;
  });
}
const wl_registry_listener kBindListener = {BindGlobal, ForgetGlobal};

}  // namespace

bool Session::Open() {
  display_ = wl_display_connect(nullptr);
  if (display_ == nullptr) return false;
  impl_ = std::make_unique<Impl>();
  registry_ = wl_display_get_registry(display_);
  // The registry stays, so that outputs added later are known too.
  auto binder = std::make_shared<Binder>(Binder{this, &seat_, &shm_, &pointer_manager_,
                                                &keyboard_manager_, &screencopy_,
                                                &impl_->outputs});
  wl_registry_add_listener(registry_, &kBindListener, binder.get());
  impl_->binder = binder;
  if (wl_display_roundtrip(display_) < 0) return false;
  std::uint32_t caps = 0;
  if (seat_ != nullptr) wl_seat_add_listener(seat_, &kSeatListener, &caps);
  if (wl_display_roundtrip(display_) < 0) return false;
  const std::uint32_t caps_before = caps;
  if (pointer_manager_ != nullptr) {
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
  }
  if (keyboard_manager_ != nullptr && seat_ != nullptr) {
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
  }
  if (wl_display_roundtrip(display_) < 0) return false;
  new_devices_ = (caps & ~caps_before) != 0;
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  seat_ = nullptr;
  impl_->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  if (keyboard_ != nullptr && !EnsureKeys({})) keyboard_ = nullptr;
  return pointer_ != nullptr || keyboard_ != nullptr;
}

Session::~Session() {
  if (display_ == nullptr) return;
  if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  impl_.reset();
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

bool Session::Lost() const { return display_ == nullptr || ConnectionLost(display_); }

// Event times on the monotonic clock, as the kernel stamps a real device's events: they never go
// back, also across processes, so applications that compare them (double clicks) are not misled.
std::uint32_t Session::Now() const {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool ConnectionLost(wl_display* display) {
  if (wl_display_get_error(display) != 0) return true;
  pollfd p{wl_display_get_fd(display), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool DispatchUntil(wl_display* display, const std::function<bool()>& done,
                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (wl_display_dispatch_pending(display) < 0) return false;
    if (done()) return true;
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      return false;
    }
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      if (wl_display_read_events(display) < 0) return false;
    } else {
      wl_display_cancel_read(display);
      if (n < 0 && errno != EINTR) return false;
    }
  }
}

namespace {
void SyncDone(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener = {SyncDone};
}  // namespace

bool Roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
  bool done = false;
  wl_callback* cb = wl_display_sync(display);
  wl_callback_add_listener(cb, &kSyncListener, &done);
  const bool ok = DispatchUntil(
      display, [&] { return done; }, deadline);
  wl_callback_destroy(cb);
  return ok;
}

bool Session::Roundtrip() {
  if (Lost()) return false;
  return wl::Roundtrip(display_, std::chrono::steady_clock::now() + kAnswerWait);
}

// --- Pointer

void Session::MoveTo(Point at, const Rect& layout) {
  if (pointer_ == nullptr || !(layout.width > 0 && layout.height > 0)) return;
  const double x = std::clamp(at.x - layout.x, 0.0, layout.width - 1);
  const double y = std::clamp(at.y - layout.y, 0.0, layout.height - 1);
  const auto move = [&] {
    zwlr_virtual_pointer_v1_motion_absolute(
        pointer_, Now(), static_cast<std::uint32_t>(std::lround(x)),
        static_cast<std::uint32_t>(std::lround(y)), static_cast<std::uint32_t>(layout.width),
        static_cast<std::uint32_t>(layout.height));
    zwlr_virtual_pointer_v1_frame(pointer_);
  };
  move();
  if (!pointer_warm_) {
    // The compositor takes a new pointer device in only after its first event, which moves
    // nothing: the move goes again once it has.
    Roundtrip();
    move();
    pointer_warm_ = true;
  }
}

void Session::Button(std::uint32_t button, bool down) {
  if (pointer_ == nullptr) return;
  zwlr_virtual_pointer_v1_button(pointer_, Now(), button,
                                 down ? WL_POINTER_BUTTON_STATE_PRESSED
                                      : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
}

void Session::Wheel(std::int32_t dy, std::int32_t dx) {
  if (pointer_ == nullptr) return;
  constexpr double kStep = 15;  // what a mouse wheel's click moves, in the protocol's units
  const auto axis = [&](std::uint32_t which, std::int32_t steps) {
    if (steps == 0) return;
    zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer_, Now(), which,
                                          wl_fixed_from_double(kStep * steps), steps);
    zwlr_virtual_pointer_v1_frame(pointer_);
  };
  // Up and left are the negative directions of the axes.
  axis(WL_POINTER_AXIS_VERTICAL_SCROLL, -dy);
  axis(WL_POINTER_AXIS_HORIZONTAL_SCROLL, -dx);
}

// --- Keyboard

bool Session::EnsureKeys(const std::vector<std::uint32_t>& keysyms) {
  if (keyboard_ == nullptr || impl_->xkb == nullptr) return false;
  bool missing = impl_->keys.empty();
  for (std::uint32_t k : keysyms) missing = missing || !impl_->keys.contains(k);
  if (!missing) return true;
  std::set<std::uint32_t> wanted(keysyms.begin(), keysyms.end());
  for (const ModifierKey& m : kModifierKeys) wanted.erase(m.keysym);
  if (wanted.size() > kMaxKeys) return false;
  std::map<std::uint32_t, std::uint32_t> keys;
  std::string codes, symbols, mods;
  for (const ModifierKey& m : kModifierKeys) {
    keys[m.keysym] = m.code;
    mods += "modifier_map " + std::string(m.modifier) + " { <I" + std::to_string(m.code) + "> };\n";
  }
  std::uint32_t code = kFirstCode;
  for (std::uint32_t sym : wanted) {
    const auto taken = [&](std::uint32_t c) {
      return std::any_of(std::begin(kModifierKeys), std::end(kModifierKeys),
                         [c](const ModifierKey& m) { return m.code == c; });
    };
    while (taken(code)) ++code;
    if (code > kLastCode) return false;
    keys[sym] = code++;
  }
  for (const auto& [sym, c] : keys) {
    char name[64];
    if (xkb_keysym_get_name(sym, name, sizeof name) <= 0) return false;
    codes += "<I" + std::to_string(c) + "> = " + std::to_string(c) + ";\n";
    symbols += "key <I" + std::to_string(c) + "> { [ " + name + " ] };\n";
  }
  const std::string source = "xkb_keymap {\nxkb_keycodes \"tactile\" { minimum = 8; maximum = 255;\n" +
                             codes + "};\nxkb_types \"tactile\" { include \"complete\" };\n" +
                             "xkb_compatibility \"tactile\" { include \"complete\" };\n" +
                             "xkb_symbols \"tactile\" {\n" + symbols + mods + "};\n};\n";
  xkb_keymap* map =
      xkb_keymap_new_from_string(impl_->xkb, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                 XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (map == nullptr) return false;
  std::map<std::uint32_t, std::uint32_t> masks;
  for (const ModifierKey& m : kModifierKeys) {
    const xkb_mod_index_t index = xkb_keymap_mod_get_index(map, m.modifier);
    if (index != XKB_MOD_INVALID) masks[m.keysym] = std::uint32_t{1} << index;
  }
  char* text = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
  xkb_keymap_unref(map);
  if (text == nullptr) return false;
  const std::size_t size = std::strlen(text) + 1;
  const int fd = SharedFile(size);
  bool ok = fd >= 0 && ::pwrite(fd, text, size, 0) == static_cast<ssize_t>(size);
  std::free(text);
  if (ok) {
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(size));
    // A key sent before the compositor has taken the map in is lost.
    ok = Roundtrip();
  }
  if (fd >= 0) ::close(fd);
  if (ok) {
    impl_->keys = std::move(keys);
    impl_->modifier_masks = std::move(masks);
    impl_->depressed = 0;
  }
  return ok;
}

bool Session::Key(std::uint32_t keysym, bool down) {
  if (keyboard_ == nullptr) return false;
  const auto it = impl_->keys.find(keysym);
  if (it == impl_->keys.end()) return false;
  zwp_virtual_keyboard_v1_key(keyboard_, Now(), it->second - 8,
                              down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The compositor keeps no modifier state for a virtual keyboard's keys: it is sent with them.
  if (const auto m = impl_->modifier_masks.find(keysym); m != impl_->modifier_masks.end()) {
    impl_->depressed = down ? impl_->depressed | m->second : impl_->depressed & ~m->second;
    zwp_virtual_keyboard_v1_modifiers(keyboard_, impl_->depressed, 0, 0, 0);
  }
  return true;
}

// --- Capture

namespace {

struct Frame {
  std::uint32_t format = 0, width = 0, height = 0, stride = 0, flags = 0;
  bool buffer = false, ready = false, failed = false;
};
void FrameBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w,
                 std::uint32_t h, std::uint32_t stride) {
  auto* f = static_cast<Frame*>(data);
  f->format = format;
  f->width = w;
  f->height = h;
  f->stride = stride;
  f->buffer = true;
}
void FrameFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<Frame*>(data)->flags = flags;
}
void FrameReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                std::uint32_t) {
  static_cast<Frame*>(data)->ready = true;
}
void FrameFailed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; }
const zwlr_screencopy_frame_v1_listener kFrameListener = {FrameBuffer, FrameFlags, FrameReady,
                                                          FrameFailed};

class Mapping {
 public:
  Mapping(int fd, std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const std::uint8_t* data() const { return data_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

}  // namespace

std::shared_ptr<const Image> Session::Capture(const Rect& area, std::uint64_t width,
                                              std::uint64_t height,
                                              const std::vector<OutputPlace>& places) {
  constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 26;
  if (screencopy_ == nullptr || shm_ == nullptr || Lost() || width == 0 || height == 0 ||
      width > kMaxPixels / height || !(area.width > 0 && area.height > 0)) {
    return nullptr;
  }
  if (!Roundtrip()) return nullptr;  // the outputs' latest geometry
  const double cx = area.x + area.width / 2, cy = area.y + area.height / 2;
  const Impl::OutputInfo* out = nullptr;
  Rect rect;  // the output's place in the layout
  for (const Impl::OutputInfo& o : impl_->outputs) {
    rect = Rect{static_cast<double>(o.x), static_cast<double>(o.y),
                static_cast<double>(o.width) / o.scale, static_cast<double>(o.height) / o.scale};
    for (const OutputPlace& p : places) {
      if (!o.output_name.empty() && p.name == o.output_name) rect = p.rect;
    }
    if (cx >= rect.x && cy >= rect.y && cx < rect.x + rect.width && cy < rect.y + rect.height) {
      out = &o;
      break;
    }
  }
  if (out == nullptr) return nullptr;
  Frame frame;
  // Only the window's part of the output is copied (in the output's logical coordinates, cut
  // to the output).
  const double rx0 = std::max(0.0, std::floor(area.x - rect.x));
  const double ry0 = std::max(0.0, std::floor(area.y - rect.y));
  const double rx1 = std::min(rect.width, std::ceil(area.x + area.width - rect.x));
  const double ry1 = std::min(rect.height, std::ceil(area.y + area.height - rect.y));
  if (!(rx1 > rx0 && ry1 > ry0)) return nullptr;
  zwlr_screencopy_frame_v1* f = zwlr_screencopy_manager_v1_capture_output_region(
      screencopy_, 0, out->output, static_cast<std::int32_t>(rx0), static_cast<std::int32_t>(ry0),
      static_cast<std::int32_t>(rx1 - rx0), static_cast<std::int32_t>(ry1 - ry0));
  zwlr_screencopy_frame_v1_add_listener(f, &kFrameListener, &frame);
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  std::shared_ptr<RgbaImage> image;
  if (DispatchUntil(
          display_, [&] { return frame.buffer || frame.failed; }, deadline) &&
      frame.buffer && frame.width > 0 && frame.height > 0 && frame.stride >= frame.width * 4) {
    const std::size_t size = static_cast<std::size_t>(frame.stride) * frame.height;
    const int fd = SharedFile(size);
    if (fd >= 0) {
      wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
      wl_buffer* buffer = wl_shm_pool_create_buffer(
          pool, 0, static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height),
          static_cast<std::int32_t>(frame.stride), frame.format);
      wl_shm_pool_destroy(pool);
      zwlr_screencopy_frame_v1_copy(f, buffer);
      const Mapping pixels(fd, size);
      if (DispatchUntil(
              display_, [&] { return frame.ready || frame.failed; }, deadline) &&
          frame.ready && pixels.data() != nullptr) {
        // The area in the copied region's pixels; each image pixel takes the source pixel under
        // its centre (the columns worked out once).
        const double sc = frame.width / (rx1 - rx0), sr = frame.height / (ry1 - ry0);
        const double ox = (area.x - rect.x - rx0) * sc, oy = (area.y - rect.y - ry0) * sr;
        const double ow = area.width * sc, oh = area.height * sr;
        image = std::make_shared<RgbaImage>(static_cast<std::uint32_t>(width),
                                            static_cast<std::uint32_t>(height));
        const bool bgr = frame.format == WL_SHM_FORMAT_XRGB8888 ||
                         frame.format == WL_SHM_FORMAT_ARGB8888;
        const bool opaque = frame.format == WL_SHM_FORMAT_XRGB8888 ||
                            frame.format == WL_SHM_FORMAT_XBGR8888;
        const bool inverted = (frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
        std::vector<std::int64_t> cols(width);
        for (std::uint64_t x = 0; x < width; ++x) {
          cols[x] = static_cast<std::int64_t>(std::floor(ox + (x + 0.5) * ow / width));
        }
        const auto convert = [&](auto bgr_tag, auto opaque_tag, const std::uint8_t* line,
                                 std::uint8_t* d) {
          constexpr bool kBgr = decltype(bgr_tag)::value;
          constexpr bool kOpaque = decltype(opaque_tag)::value;
          for (std::uint64_t x = 0; x < width; ++x, d += 4) {
            const std::int64_t sx = cols[x];
            if (sx < 0 || sx >= frame.width) continue;
            const std::uint8_t* p = line + sx * 4;
            d[0] = kBgr ? p[2] : p[0];
            d[1] = p[1];
            d[2] = kBgr ? p[0] : p[2];
            d[3] = kOpaque ? 255 : p[3];
          }
        };
        const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
        std::int64_t last_sy = -1;
        const std::uint8_t* last_row = nullptr;
        for (std::uint64_t y = 0; y < height; ++y) {
          const auto sy = static_cast<std::int64_t>(std::floor(oy + (y + 0.5) * oh / height));
          if (sy < 0 || sy >= frame.height) continue;  // off the output: transparent
          std::uint8_t* d = &image->rgba[y * row_bytes];
          if (sy == last_sy) {
            // A row scaled up repeats the one before.
            std::memcpy(d, last_row, row_bytes);
            continue;
          }
          const std::int64_t row = inverted ? frame.height - 1 - sy : sy;
          const std::uint8_t* line = pixels.data() + row * frame.stride;
          if (bgr && opaque) convert(std::true_type{}, std::true_type{}, line, d);
          else if (bgr) convert(std::true_type{}, std::false_type{}, line, d);
          else if (opaque) convert(std::false_type{}, std::true_type{}, line, d);
          else convert(std::false_type{}, std::false_type{}, line, d);
          last_sy = sy;
          last_row = d;
        }
      } else {
        image.reset();
      }
      wl_buffer_destroy(buffer);
      ::close(fd);
    }
  }
  zwlr_screencopy_frame_v1_destroy(f);
  return image;
}

}  // namespace tactile::platform::wl

#include "platform/kwin/kwin_input.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "fake-input-client.h"
#include "platform/kwin/kwin_vetting.h"
#include "platform/wayland/wayland_session.h"

namespace tactile::platform::kwin {
namespace {

// How long a round trip may take before KWin counts as gone.
constexpr auto kAnswerWait = std::chrono::seconds(2);
// Versions the add-on speaks: absolute motion came with 3, keys with 4.
constexpr std::uint32_t kFakeInputVersion = 4;

}  // namespace

std::map<std::uint32_t, KeyStroke> KeyStrokes(xkb_keymap* map) {
  std::map<std::uint32_t, KeyStroke> out;
  const xkb_mod_index_t shift_index = xkb_keymap_mod_get_index(map, XKB_MOD_NAME_SHIFT);
  const xkb_mod_mask_t shift = shift_index == XKB_MOD_INVALID ? 0 : (1u << shift_index);
  for (xkb_keycode_t k = std::max<xkb_keycode_t>(8, xkb_keymap_min_keycode(map));
       k <= xkb_keymap_max_keycode(map); ++k) {
    const xkb_level_index_t levels = xkb_keymap_num_levels_for_key(map, k, 0);
    for (xkb_level_index_t level = 0; level < levels && level < 2; ++level) {
      xkb_mod_mask_t masks[8];
      const std::size_t n = xkb_keymap_key_get_mods_for_level(map, k, 0, level, masks, 8);
      bool plain = false;
      bool shifted = false;
      for (std::size_t i = 0; i < n; ++i) {
        plain = plain || masks[i] == 0;
        shifted = shifted || (shift != 0 && masks[i] == shift);
      }
      if (!plain && !shifted) continue;
      const xkb_keysym_t* syms = nullptr;
      if (xkb_keymap_key_get_syms_by_level(map, k, 0, level, &syms) != 1) continue;
      const KeyStroke stroke{k - 8, !plain};
      const auto it = out.find(syms[0]);
      // The unshifted key first, then the lowest code (the main block before the keypad).
      if (it == out.end() || (it->second.shift && !stroke.shift)) out[syms[0]] = stroke;
    }
  }
  return out;
}

struct Input::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  org_kde_kwin_fake_input* fake = nullptr;
  std::uint32_t fake_version = 0;
  // The seat's capabilities as it first told them (before the connection's device counted, which
  // is bound after it), and now.
  std::optional<std::uint32_t> first_caps;
  std::uint32_t caps = 0;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  std::map<std::uint32_t, KeyStroke> keys;  // keysym -> its key, filled from the keymap
  ~Impl() {
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    if (xkb != nullptr) xkb_context_unref(xkb);
    if (display == nullptr) return;
    if (keyboard != nullptr) wl_keyboard_destroy(keyboard);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (fake != nullptr) org_kde_kwin_fake_input_destroy(fake);
    if (registry != nullptr) wl_registry_destroy(registry);
    wl_display_disconnect(display);
  }

  // The user's keymap, as KWin sends it to every keyboard of the seat.
  void TakeKeymap(int fd, std::uint32_t size) {
    void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text == MAP_FAILED) return;
    xkb_keymap* map = xkb_keymap_new_from_buffer(
        xkb, static_cast<const char*>(text), ::strnlen(static_cast<const char*>(text), size),
        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ::munmap(text, size);
    if (map == nullptr) return;
    if (keymap != nullptr) xkb_keymap_unref(keymap);
    keymap = map;
    keys = KeyStrokes(map);
  }
};

namespace {

void KeyboardKeymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1)
    static_cast<Input::Impl*>(data)->TakeKeymap(fd, size);
  ::close(fd);
}
void KeyboardEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void KeyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void KeyboardKey(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void KeyboardModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                       std::uint32_t, std::uint32_t) {}
void KeyboardRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {KeyboardKeymap, KeyboardEnter,     KeyboardLeave,
                                                KeyboardKey,    KeyboardModifiers, KeyboardRepeat};

// A keyboard of the seat (once it has one) only for its keymap: it never has a surface of the
// add-on to focus, so it receives no keys.
void SeatCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
  auto* impl = static_cast<Input::Impl*>(data);
  if (!impl->first_caps) impl->first_caps = caps;
  impl->caps = caps;
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && impl->keyboard == nullptr) {
    impl->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(impl->keyboard, &kKeyboardListener, impl);
  }
}
void SeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {SeatCapabilities, SeatName};

void BindGlobal(void* data, wl_registry* r, std::uint32_t name, const char* interface,
                std::uint32_t version) {
  auto* impl = static_cast<Input::Impl*>(data);
  const std::string i = interface;
  if (i == org_kde_kwin_fake_input_interface.name && impl->fake == nullptr) {
    impl->fake_version = std::min(version, kFakeInputVersion);
    impl->fake = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(r, name, &org_kde_kwin_fake_input_interface, impl->fake_version));
  } else if (i == wl_seat_interface.name && impl->seat == nullptr) {
    impl->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
    wl_seat_add_listener(impl->seat, &kSeatListener, impl);
  }
}
void ForgetGlobal(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {BindGlobal, ForgetGlobal};

void NoteFakeInput(void* data, wl_registry*, std::uint32_t, const char* interface, std::uint32_t) {
  if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
    *static_cast<bool*>(data) = true;
  }
}
const wl_registry_listener kProbeListener = {NoteFakeInput, ForgetGlobal};

Input*& SharedSlot() {
  static Input* input = nullptr;
  return input;
}

}  // namespace

bool OffersFakeInput() {
  wl_display* d = wl_display_connect(nullptr);
  if (d == nullptr) return false;
  bool offered = false;
  wl_registry* r = wl_display_get_registry(d);
  wl_registry_add_listener(r, &kProbeListener, &offered);
  const bool ok = wl_display_roundtrip(d) >= 0;
  wl_registry_destroy(r);
  wl_display_disconnect(d);
  return ok && offered;
}

Input* SharedInput() {
  Input*& s = SharedSlot();
  if (s != nullptr && s->Lost()) {
    delete s;
    s = nullptr;
  }
  if (s == nullptr) {
    auto fresh = std::unique_ptr<Input>(new Input());
    if (!fresh->Open()) return nullptr;
    s = fresh.release();
  }
  return s;
}

Input::Input() : impl_(std::make_unique<Impl>()) {}
Input::~Input() = default;

bool Input::Open() {
  impl_->display = wl_display_connect(nullptr);
  if (impl_->display == nullptr) return false;
  impl_->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  impl_->registry = wl_display_get_registry(impl_->display);
  wl_registry_add_listener(impl_->registry, &kRegistryListener, impl_.get());
  // KWin vets this program before it lists the globals (FirstAnswerWait).
  if (!wl::Roundtrip(impl_->display, std::chrono::steady_clock::now() + FirstAnswerWait()) ||
      Lost() || impl_->fake == nullptr || impl_->fake_version < 3) {
    return false;
  }
  org_kde_kwin_fake_input_authenticate(impl_->fake, "tactile",
                                       "lets the coding agent use the applications you allow");
  // The seat's capabilities, then its keyboard's map; a refusal closes the connection here.
  if (!Roundtrip() || !Roundtrip()) return false;
  new_devices_ = impl_->first_caps && (impl_->caps & ~*impl_->first_caps) != 0;
  return true;
}

bool Input::Lost() const { return impl_->display == nullptr || wl::ConnectionLost(impl_->display); }

bool Input::Roundtrip() {
  if (Lost()) return false;
  return wl::Roundtrip(impl_->display, std::chrono::steady_clock::now() + kAnswerWait) && !Lost();
}

void Input::MoveTo(Point at) {
  if (impl_->fake == nullptr) return;
  const auto move = [&] {
    org_kde_kwin_fake_input_pointer_motion_absolute(impl_->fake, wl_fixed_from_double(at.x),
                                                    wl_fixed_from_double(at.y));
  };
  move();
  if (!pointer_warm_) {
    // KWin may take the device's first event in before the device itself, which then moves
    // nothing: the move goes again once KWin has handled it.
    Roundtrip();
    move();
    pointer_warm_ = true;
  }
}

void Input::Button(std::uint32_t button, bool down) {
  if (impl_->fake == nullptr) return;
  org_kde_kwin_fake_input_button(
      impl_->fake, button,
      down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
}

void Input::Wheel(std::int32_t dy, std::int32_t dx) {
  if (impl_->fake == nullptr) return;
  constexpr double kStep = 15;  // what a mouse wheel's click moves, in the protocol's units
  // Up and left are the negative directions of the axes.
  if (dy != 0) {
    org_kde_kwin_fake_input_axis(impl_->fake, WL_POINTER_AXIS_VERTICAL_SCROLL,
                                 wl_fixed_from_double(-kStep * dy));
  }
  if (dx != 0) {
    org_kde_kwin_fake_input_axis(impl_->fake, WL_POINTER_AXIS_HORIZONTAL_SCROLL,
                                 wl_fixed_from_double(-kStep * dx));
  }
}

void Input::Key(std::uint32_t code, bool down) {
  if (impl_->fake == nullptr || impl_->fake_version < 4) return;
  org_kde_kwin_fake_input_keyboard_key(
      impl_->fake, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
}

std::optional<KeyStroke> Input::KeyFor(std::uint32_t keysym) {
  if (impl_->fake_version < 4) return std::nullopt;
  const auto it = impl_->keys.find(keysym);
  if (it == impl_->keys.end()) return std::nullopt;
  return it->second;
}

}  // namespace tactile::platform::kwin

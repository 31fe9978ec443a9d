// Input on KWin: the fake-input protocol (org_kde_kwin_fake_input), which KWin offers only to the
// programs that a .desktop file lists for it (X-KDE-Wayland-Interfaces), on one connection of
// the process: the pointer at global (logical) positions, buttons, the wheel, and keys by evdev
// code, which KWin reads with the user's keyboard map. So the add-on reads that map too (the
// seat's keyboard hands it to every client) and types a character by key only where the map
// holds it, on its first level or with Shift; the Wayland layer pastes the rest.
//
// The connection is opened on first use and opened anew once KWin closed it (Shared() tells);
// KWin closes it at the first request when it refused the program the protocol.
//
// Thread safety: used under the desktop lock (linux_desktop.h) only, from the calling thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/desktop.h"

struct wl_display;
struct xkb_keymap;

namespace tactile::platform::kwin {

// The key that types a character: its evdev code, and whether Shift is held for it.
struct KeyStroke {
  std::uint32_t code = 0;
  bool shift = false;
};

// The keys of `map` by keysym: each keysym on the first level of a key, or on the level Shift
// gives, with the unshifted key first, then the lowest code (the main block before the keypad).
std::map<std::uint32_t, KeyStroke> KeyStrokes(xkb_keymap* map);

class Input {
 public:
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  bool Lost() const;
  // True once, after the connection's device gave the seat a pointer (or keyboard) it had not
  // had (a session without a mouse): every client is told so then and makes its own pointer in a
  // later turn of its loop; a press that reaches KWin before the window's client has it is lost,
  // without an error.
  bool TakeNewDevices() { return std::exchange(new_devices_, false); }

  void MoveTo(Point at);
  // Linux input button codes (BTN_LEFT and so on).
  void Button(std::uint32_t button, bool down);
  // Wheel steps with the add-on's signs: dy > 0 scrolls up, dx > 0 left.
  void Wheel(std::int32_t dy, std::int32_t dx);
  // A key by its evdev code.
  void Key(std::uint32_t code, bool down);
  // The key of `keysym` in the user's map (its first group); none when it has none there.
  std::optional<KeyStroke> KeyFor(std::uint32_t keysym);

  // Sends what is queued and waits until KWin has handled it; false when KWin is gone or
  // closed the connection (the protocol refused).
  bool Roundtrip();

  struct Impl;

 private:
  friend Input* SharedInput();
  Input();
  bool Open();

  std::unique_ptr<Impl> impl_;
  bool pointer_warm_ = false;  // the pointer has moved once
  bool new_devices_ = false;
};

// The process's input connection, made on first use and again after it was lost; null when KWin
// cannot be reached or offers no fake input.
Input* SharedInput();

// Whether the compositor of WAYLAND_DISPLAY offers fake input (connects for a moment).
bool OffersFakeInput();

}  // namespace tactile::platform::kwin

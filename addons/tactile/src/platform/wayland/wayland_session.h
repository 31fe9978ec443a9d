// The Wayland side of a wlroots session: one client connection of the process to the compositor
// that WAYLAND_DISPLAY names, with the devices the add-on drives through it: a virtual pointer
// (clicks, moves, scrolls at layout positions), a virtual keyboard whose keymap holds the keys a
// call needs (every character typed has a key of its own, so text arrives exactly whatever the
// user's layout), and screen capture into shared memory (screencopy).
//
// The devices stay made between calls (the compositor takes a while over a new device's first
// events). A keymap change is followed by a round trip, since the compositor drops a key that
// arrives before it has taken the new map in. The connection is opened on first use and opened
// anew when the compositor closed it (Shared() tells).
//
// Thread safety: used under the desktop lock (linux_desktop.h) only, from the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"

struct wl_display;
struct wl_registry;
struct wl_seat;
struct wl_shm;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct zwlr_screencopy_manager_v1;

namespace tactile::platform::wl {

// An RGBA image (rows top to bottom), as capture makes it.
class RgbaImage final : public Image {
 public:
  RgbaImage(std::uint32_t w, std::uint32_t h)
      : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4) {}
  std::uint32_t width, height;
  std::vector<std::uint8_t> rgba;
};

// The globals a wlroots compositor offers the add-on, as announced by its registry.
struct Globals {
  bool virtual_pointer = false;
  bool virtual_keyboard = false;
  bool screencopy = false;
  bool data_control = false;
  bool seat = false;
};

// Connects to the compositor for a moment and lists what it offers; none without a connection.
std::optional<Globals> Probe();

// What every connection of the add-on to a compositor does (wlroots' and KWin's alike).
// Sends what is queued and dispatches `display`'s events until `done` holds; false at `deadline`
// or when the connection fails.
bool DispatchUntil(wl_display* display, const std::function<bool()>& done,
                   std::chrono::steady_clock::time_point deadline);
// Sends what is queued and waits until the compositor has handled it, at most until `deadline`.
bool Roundtrip(wl_display* display, std::chrono::steady_clock::time_point deadline);
// Whether the compositor closed the connection: a protocol error, or, while the connection was
// idle (libwayland notices only at its next read), a hang-up on its socket.
bool ConnectionLost(wl_display* display);

class Session;

// The process's session, made on first use and again after its connection was lost; null when
// the compositor cannot be reached or offers neither virtual pointer nor virtual keyboard.
Session* Shared();

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True once the compositor closed the connection, also while it was idle (a hang-up on its
  // socket), so that Shared() opens a new one to the compositor now at WAYLAND_DISPLAY.
  bool Lost() const;

  // True once, after the devices were made on a seat that had no pointer or keyboard before them
  // (a headless or remote seat): every client is told so then and binds its own pointer and
  // keyboard in a later turn of its loop; input sent before that reaches nobody.
  bool TakeNewDevices() { return std::exchange(new_devices_, false); }

  // --- Pointer. Positions are in layout coordinates; `layout` is the box of all outputs.
  bool CanPoint() const { return pointer_ != nullptr; }
  void MoveTo(Point at, const Rect& layout);
  // Linux input button codes (BTN_LEFT and so on).
  void Button(std::uint32_t button, bool down);
  // Wheel steps with the add-on's signs: dy > 0 scrolls up, dx > 0 left.
  void Wheel(std::int32_t dy, std::int32_t dx);

  // --- Keyboard, by keysym.
  bool CanType() const { return keyboard_ != nullptr; }
  // Makes sure the keymap holds a key for each of `keysyms` (and the modifier keys), sending a
  // new map (and waiting for the compositor to take it) when it does not. False when they do
  // not fit one map (kMaxKeys) or the map could not be made.
  static constexpr std::size_t kMaxKeys = 200;
  bool EnsureKeys(const std::vector<std::uint32_t>& keysyms);
  // Presses or releases the key of a keysym the map holds (the modifier keys Shift_L,
  // Control_L, Alt_L and Super_L are always there). False when the map has no such key.
  bool Key(std::uint32_t keysym, bool down);

  // Sends what is queued and waits until the compositor has handled it.
  bool Roundtrip();

  // --- Capture: the pixels of `area` (layout coordinates) as the screen shows them, scaled to
  // width x height by repeating pixels; null when no output holds the area's centre or the copy
  // failed. `places`: where the compositor puts its outputs (names as the outputs announce them);
  // an output that announces no name is placed where its geometry says.
  struct OutputPlace {
    std::string name;
    Rect rect;  // layout coordinates
  };
  bool CanCapture() const { return screencopy_ != nullptr; }
  std::shared_ptr<const Image> Capture(const Rect& area, std::uint64_t width, std::uint64_t height,
                                       const std::vector<OutputPlace>& places);

  struct Impl;  // the outputs and the keymap sent

 private:
  friend Session* Shared();
  Session() = default;
  bool Open();
  std::uint32_t Now() const;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  std::unique_ptr<Impl> impl_;
  bool pointer_warm_ = false;  // the pointer device has moved once
  bool new_devices_ = false;
};

}  // namespace tactile::platform::wl

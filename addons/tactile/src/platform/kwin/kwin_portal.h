// Where KWin refuses the add-on its own interfaces (fake input, window streams, the screenshot
// interface: KWin grants them only to a program that a .desktop file names, and nobody installed
// one), a window's input and capture go through the desktop portal instead (desktop_portal.h),
// whose KDE back end asks the user in a dialog which window to share. Input then goes through
// that window's stream in the window's own space (keys by evdev code, which KWin reads with the
// user's keymap: the add-on reads that map from the seat, as with fake input), and capture takes
// the stream's frames.
//
// The user is asked once per application (the window's Wayland application id): the session is
// kept for the window while it lives and the process runs, and the portal's restore token is
// kept for the next start (desktop_portal.h says where). The shared window's stream must have
// the window's size, with the same allowance as on GNOME, else nothing is posted. A refusal is
// told to the caller, who answers ACCESSIBILITY_DENIED (capture: CAPTURE_EMPTY).
//
// Sink is what KwinDesktop's input goes through: KWin's fake input where it is granted, else the
// window's portal session.
//
// Thread safety: used under the desktop lock (linux_desktop.h) only, from the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/kwin/kwin_input.h"
#include "platform/kwin/kwin_scripting.h"

namespace tactile::platform::kwin {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Lost() const = 0;
  // The target window as KWin has it now (before each batch): a portal session places its
  // positions in that window's stream.
  virtual void Follow(const Window&) {}
  // Whether a global position lies in what the sink can reach (the window's stream).
  virtual bool Reaches(Point) const { return true; }
  virtual void MoveTo(Point at) = 0;
  virtual void Button(std::uint32_t button, bool down) = 0;
  virtual void Wheel(std::int32_t dy, std::int32_t dx) = 0;
  virtual void Key(std::uint32_t code, bool down) = 0;
  virtual std::optional<KeyStroke> KeyFor(std::uint32_t keysym) = 0;
  // False once something sent since the last call was refused or is gone.
  virtual bool Roundtrip() = 0;
  // Whether the seat gained a device through this sink since the last call (kwin_input.h): the
  // target application then takes it in before the first event is sent.
  virtual bool TakeNewDevices() { return false; }
};

// KWin's fake input (SharedInput), as a sink; null where KWin refuses it or cannot be reached.
Sink* FakeInputSink();

// The portal session of window `w`, made (asking the user) where there is none or it was lost;
// null with `why` set otherwise, and `refused` set when the user refused or closed the dialog.
Sink* PortalSink(const Window& w, std::string* why, bool* refused);

// The pixels of window `w` from its portal stream (made as PortalSink does), scaled to width x
// height; a new stream waits at most `wait` for its first frame. Null when refused or no frame
// came; `refused` set as above.
std::shared_ptr<const Image> PortalCapture(const Window& w, std::uint64_t width,
                                           std::uint64_t height, std::chrono::milliseconds wait,
                                           bool* refused);

// Ends the portal sessions of windows that are no longer in `live`.
void PrunePortals(const std::vector<Window>& live);

}  // namespace tactile::platform::kwin

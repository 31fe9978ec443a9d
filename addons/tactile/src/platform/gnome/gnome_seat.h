// The seat as a Wayland client sees it, for GNOME sessions: whether it has a pointer and a
// keyboard. A headless seat's only devices are those of the remote desktop sessions, which
// appear when a session starts; mutter tells every client at once, so once the add-on's own
// connection has been told, the application has been sent the same news (which it takes in
// over the next turns of its main loop).
//
// Thread safety: used under the desktop lock only, from the calling thread.
#pragma once

#include <chrono>

namespace tactile::platform::gnome {

// Waits until the seat of the compositor WAYLAND_DISPLAY names has a pointer (`pointer`) and a
// keyboard (`keyboard`), at most `wait`; true when it has them. The connection is the process's,
// made on first use and anew when the compositor closed it.
bool WaitSeat(bool pointer, bool keyboard, std::chrono::milliseconds wait);

}  // namespace tactile::platform::gnome

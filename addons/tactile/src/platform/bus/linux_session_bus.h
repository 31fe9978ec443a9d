// The session bus's word on a running application (internal to the Linux desktop).
//
// GTK's application object (GApplication) owns its application id as a well-known name on the
// session bus for as long as it runs, whether or not it shows a window: an application running
// without one (a background service, or one whose windows were all closed) still says its id
// there, where the X server no longer holds it.
//
// Thread safety: under the desktop lock (linux_desktop.h); the session bus connection is
// libdbus's shared one, asked with blocking requests that dispatch nothing.
#pragma once

#include <cstdint>
#include <string>

namespace tactile::platform::session {

// The application id that process `pid` owns on the session bus: of the well-known names its
// connection owns that have an application id's form (at least two elements, each of letters,
// digits, '_' and '-', none starting with a digit), outside the names of desktop services
// (org.freedesktop., org.a11y., org.mpris.), the first in byte order; empty where it owns none,
// with no session bus (DBUS_SESSION_BUS_ADDRESS unset: nothing is launched for one), or when
// the bus does not answer within its timeout.
std::string ApplicationId(std::int32_t pid);

}  // namespace tactile::platform::session

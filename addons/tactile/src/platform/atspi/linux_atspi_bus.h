// The reader's connections (internal to the linux_atspi* files): its own connection to the
// accessibility bus, and direct connections to the applications that offer a socket of their own
// (GTK 3's bridge), on which their questions skip the bus daemon.
//
// Kept: the reader's connection until it is lost (then opened anew when next asked for); one
// direct connection per application, by bus name, while the application stays up (all are
// closed once more than 256 are kept). An application that offers none, or whose connection
// could not be opened, is asked through the bus (and, where it was too slow to say, asked again
// in a later call).
//
// Threading: as linux_atspi.h, under the desktop lock. A direct connection is opened on a thread
// of its own, which the caller waits for at most 250 ms; that thread touches only the connection
// it opens and what it shares with the call that started it (under its own mutex), and closes
// the connection itself once nobody is left to take it.
#pragma once

#include <atspi/atspi.h>
#include <dbus/dbus.h>

namespace tactile::platform::atspi {

// The reader's own connection to the accessibility bus, opened (and greeted) where there is none
// or the last one was lost; null where it cannot be opened.
DBusConnection* ReaderConnection();

// The connection on which to ask the application `name`: its own where it offers one, else `bus`.
DBusConnection* PeerOf(DBusConnection* bus, const char* name);

// The same for the application of `obj`.
DBusConnection* PeerOf(DBusConnection* bus, AtspiAccessible* obj);

// Drops whatever arrived unasked on the direct connections, and closes those whose application
// closed them (it ended), so that none is kept for an application that is gone; a connection
// opened since the last call is looked at too.
void TidyPeers();

}  // namespace tactile::platform::atspi

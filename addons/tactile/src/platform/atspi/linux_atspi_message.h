// Reading what the applications answer the reader (internal to the linux_atspi* files): an error
// answer's number, a property's value, interface names and state sets as the reader's bits, and
// object references, as libatspi's objects or as paths.
//
// Each function reads only the message (or the part of one) it is given and keeps nothing.
// Threading: as linux_atspi.h, under the desktop lock (NodeOf takes its object from libatspi).
#pragma once

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <cstdint>
#include <string>

#include "platform/atspi/linux_atspi_node.h"

// libatspi's own way from a bus name and an object path to its object for them (the one it hands
// out everywhere else, so that one object has one address). Exported by libatspi, though not in
// its installed headers.
extern "C" AtspiAccessible* _atspi_ref_accessible(const char* app, const char* path);

namespace tactile::platform::atspi {

// The error number of an error answer (see linux_atspi_object.h), from its name and message.
int ErrorOf(DBusMessage* reply);

// The variant's value of a Properties.Get answer, of D-Bus type `type`; false otherwise.
bool VariantOf(DBusMessage* reply, int type, void* out);

// The Iface bits of an array of interface names (as).
unsigned IfacesOf(DBusMessageIter* array);

// The state set of an array of two words (au): bit n is AtspiStateType n.
std::uint64_t StatesOf(DBusMessageIter* array);

// One (so) reference as libatspi's object; none for the null reference.
Node NodeOf(DBusMessageIter* reference);

// The path of a (so) reference whose bus name is `bus` or empty; empty otherwise.
std::string PathOf(DBusMessageIter* reference, const char* bus);

}  // namespace tactile::platform::atspi

// What the reader keeps across calls of the applications and their objects, to choose its
// questions (internal to the linux_atspi* files): which toolkit serves each application, and the
// interfaces of GTK 3 objects once read. What a call reports of an object is still the
// application's answer in that call.
//
// Kept while the process runs: each application's toolkit by bus name, and GTK 3 objects'
// interfaces by bus name and path; past 1,024 applications, or at 200,000 objects, all of that
// kind are forgotten, to be asked again. The bus never gives a bus name twice, so nothing kept is
// taken for another application's.
//
// Threading: as linux_atspi.h, under the desktop lock.
#pragma once

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <string>

namespace tactile::platform::atspi {

// The toolkit of `obj`'s application: GTK 3, GTK 4 or another (also where the application did
// not say, and is then asked again the next time).
enum class Toolkit { kOther, kGtk3, kGtk4 };
Toolkit ToolkitOf(DBusConnection* bus, AtspiAccessible* obj);

// Whether the application of `obj` lists other children in GetChildren than its child count and
// GetChildAtIndex give: GTK 4 (4.8) lists a stack's visible child where the index gives the
// stack's page holding it. Its children are then read by index, the way every assistive
// technology reads them. The toolkit is asked once per application.
bool ListsOtherChildren(DBusConnection* bus, AtspiAccessible* obj);

// Whether the application of `obj` knows no screen coordinates (GTK 4: it warns, and answers its
// window's), so that its extents are asked for in its window's, which the front window then
// places (front_window.h). The one place this is decided: the extents asked for and the
// positions reported of them (InWindowCoordinates) follow it together.
bool WindowSpace(DBusConnection* bus, AtspiAccessible* obj);

// Whether the application answers Properties.GetAll on every object (GTK 3 and 4; Qt 5 ends the
// application on GetAll at its root).
bool TakesGetAll(DBusConnection* bus, AtspiAccessible* obj);

// An object's name across calls: its bus name and path (empty where it has none).
std::string ObjectKey(AtspiAccessible* obj);

// The kept interfaces of a GTK 3 object into `ifaces`; false when they must be asked.
bool KnownIfaces(DBusConnection* bus, AtspiAccessible* obj, unsigned* ifaces);

// Keeps the interfaces read of `obj` where it is a GTK 3 object (see above).
void KeepIfaces(DBusConnection* bus, AtspiAccessible* obj, unsigned ifaces);

}  // namespace tactile::platform::atspi

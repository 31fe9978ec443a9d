// This call's read of the applications' caches of their objects (org.a11y.atspi.Cache, served by
// GTK 3's bridge and GTK 4), internal to the linux_atspi* files: one GetItems per application
// stands for most questions about its objects, where it agrees with itself.
//
// Kept: what GetItems answered, for the call (g_items, which ForgetReads clears), so that it is
// what the application would answer now; which applications serve no cache, by bus name, while
// the process runs (past 1,024, all are forgotten, to be asked again).
//
// Threading: as linux_atspi.h, under the desktop lock.
#pragma once

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tactile::platform::atspi {

// --- The application's cache of its objects
//
// GTK 3's bridge and GTK 4 answer org.a11y.atspi.Cache.GetItems with, for every
// object it holds: its reference, its parent's, its index in that parent and child count (older
// bridges: its list of children), interfaces, name, role, description and states, read from the
// objects as they are when asked. One request then stands for five per object. It is asked anew
// in every call and forgotten at its end, so it answers what the application would now; and it
// is trusted for an object only where it agrees with itself: listed once, with a child count
// in bounds, and no MANAGES_DESCENDANTS (whose children a bridge leaves out); any other object is
// read question by question. Its children are taken from it where every child the object counts
// is found once, at its index; else (GTK 4 leaves out children it has not yet been asked about)
// they alone are asked for.

struct Item {
  AtspiRole role = ATSPI_ROLE_INVALID;
  unsigned ifaces = 0;
  std::uint64_t states = 0;
  std::string name;
  std::string description;
  int count = -1;                   // the child count the object gave (-1: a list of children)
  std::vector<std::string> listed;  // the children's paths, at their index
  bool consistent = true;
  bool children_known = true;  // each of `listed` found once, at its index
};

struct AppItems {
  bool asked = false;
  std::unordered_map<std::string, Item> items;  // by object path
};

// What this call read of each application's cache, by bus name (forgotten with the reads).
extern std::unordered_map<std::string, AppItems> g_items;

// This call's read of the cache of `obj`'s application: asked once per call, null where the
// application serves none.
const AppItems* ItemsOf(DBusConnection* bus, AtspiAccessible* obj);

}  // namespace tactile::platform::atspi

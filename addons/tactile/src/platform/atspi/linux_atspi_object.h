// What the accessibility side shares between its files (internal to the linux_atspi* files,
// which alone see GLib's types): owners of what libatspi hands out, the error number of a failed
// request (see linux_atspi.h), whether the call hung, the one way to make a D-Bus request and
// wait for its answer, and what one call read of one object (linux_atspi_read.h reads it).
//
// A request that got no answer in time marks the call hung: every later request of the call then
// fails at once (-25204) instead of waiting its own timeout.
//
// Threading: as linux_atspi.h, under the desktop lock on the thread that owns GLib's default main
// context.
#pragma once

#include <atspi/atspi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/atspi/linux_atspi_node.h"

namespace tactile::platform::atspi {

// Owners of what libatspi hands out.
struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
};

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFree>;

struct Unref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GObj = std::unique_ptr<T, Unref>;

inline AtspiAccessible* Obj(const Node& n) { return static_cast<AtspiAccessible*>(n.get()); }

// The error number for a failed request (see linux_atspi.h), from a GError or from a D-Bus
// error's name and message; a timeout marks the call hung.
int ErrorNumber(const GError* error);
int ErrorNumberOf(const char* name, const char* message);
// Whether a request of this call got no answer in time.
bool Hung();
// A new call starts with no hang.
void ClearHung();

// How long each request waits for its answer, in milliseconds (linux_atspi.cpp).
int RequestTimeoutMs();

// `m` with the arguments after it appended (as dbus_message_append_args takes them); null when
// `m` is null or they cannot be appended (`m` is then freed).
DBusMessage* WithArgs(DBusMessage* m, int first_type, ...);

// The one way to ask and wait: sends `ask` (taken over; null fails) on `conn` and waits for its
// answer at most the request timeout, instead of libdbus's 25 seconds, dispatching nothing (no
// callback of anyone's runs inside). Null on any failure (an error answer included), with
// `error`, where given, set to its error number; a timeout marks the call hung, whether or not
// `error` is given.
DBusMessage* Blocking(DBusConnection* conn, DBusMessage* ask, int* error = nullptr);

enum Iface : unsigned {
  kComponent = 1,
  kText = 2,
  kEditableText = 4,
  kValue = 8,
  kAction = 16,
  kCollection = 32,
};
// Whether objects of `role` are windows an application lists: frame, window, dialog, alert, file
// chooser, and filler (Qt's top-level plain widgets).
bool IsWindowRole(AtspiRole role);

// Whether objects of `role` are checked or not: check boxes, toggle and radio buttons, and their
// menu items.
bool IsToggleRole(AtspiRole role);

// The Iface bit of an AT-SPI interface name ("org.a11y.atspi.Text" or "Text"), 0 for others.
unsigned IfaceBit(const char* name);

// What one call read of one object.
struct Read {
  // Set when the object could not be read at all (gone, hung, bus lost): an error number.
  int error = 0;
  bool has_role = false;
  AtspiRole role = ATSPI_ROLE_INVALID;
  std::uint64_t states = 0;  // bit n: AtspiStateType n; read only where it tells something
                             // (windows, text, toggles, editable text)
  unsigned ifaces = 0;       // Iface bits (linux_atspi_object.h)
  std::string name;
  std::string description;
  bool has_extents = false;  // false also where the toolkit does not know where it is
  AtspiRect extents{};       // screen coordinates, or the window's where InWindowCoordinates
  int count = -1;  // the child count the application gave, -1 before
  int children_error = 0;
  std::vector<Node> children;
  bool has_number = false;  // the value interface's current value
  double number = 0;
  bool has_text = false;  // the text interface's first 501 characters
  std::string text;

  bool Has(AtspiStateType state) const { return ((states >> state) & 1u) != 0; }
};

}  // namespace tactile::platform::atspi

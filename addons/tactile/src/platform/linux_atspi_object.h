// What the accessibility side knows of one object in a call (internal to the linux_atspi* files,
// which alone see GLib's types): owners of what libatspi hands out, the error number of a failed
// request (see linux_atspi.h), and the object's role, interfaces, states and extents. Each of those
// is one request (or a read of libatspi's copy of the tree) and the walk reads one object's
// attributes one after the other, so they are kept for the object read last.
//
// A request that got no answer in time marks the call hung: every later request of the call then
// fails at once (-25204) instead of waiting its own timeout.
//
// Threading: as linux_atspi.h, under the desktop lock on the thread that owns GLib's default main
// context.
#pragma once

#include <atspi/atspi.h>

#include <memory>

#include "platform/desktop.h"
#include "platform/linux_atspi_node.h"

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

// The error number for a failed request (see linux_atspi.h); a timeout marks the call hung.
int ErrorNumber(const GError* error);
// Whether a request of this call got no answer in time.
bool Hung();

enum Iface : unsigned {
  kComponent = 1,
  kText = 2,
  kEditableText = 4,
  kValue = 8,
  kAction = 16,
  kCollection = 32,
};

// The object's role; ATSPI_ROLE_INVALID with `*error` set (when not null) if the request failed.
AtspiRole RoleOf(AtspiAccessible* obj, GError** error);
// The Iface bits of the interfaces the object has.
unsigned IfacesOf(AtspiAccessible* obj);
// Whether the object's state set holds `state`.
bool HasState(AtspiAccessible* obj, AtspiStateType state);
// The component's extents in screen coordinates, or an error number (-25205 without a
// component).
int ExtentsOf(AtspiAccessible* obj, AtspiRect* out);

// The object as one of its interfaces (a new reference), or none.
template <class T>
GObj<T> As(AtspiAccessible* obj, Iface iface) {
  if ((IfacesOf(obj) & iface) == 0) return GObj<T>();
  return GObj<T>(reinterpret_cast<T*>(g_object_ref(obj)));
}

// Forgets the object read last (at the start and end of each call).
void ForgetFacts();
// A new call starts with no hang.
void ClearHung();

}  // namespace tactile::platform::atspi

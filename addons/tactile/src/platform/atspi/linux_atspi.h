// The accessibility side of the Linux desktop: AT-SPI 2 through libatspi, answering the seam's
// attribute, settable, set and action requests for one accessible object each.
//
// Attribute names map to AT-SPI as follows (any other name is unsupported, -25205):
//   "AXWindows"   an application's children that are windows (frame, window, dialog, alert,
//                 file chooser, filler) and showing; the active one first
//   "AXRole"      the role as the add-on's role word (AXButton, AXTextField, ...; single-line
//                 text is AXTextField); unsupported for roles without an equivalent, which the
//                 add-on shows as AXUnknown
//   "AXTitle"     the accessible name, when not empty
//   "AXDescription" the accessible description, when not empty
//   "AXValue"     check boxes, radio and toggle buttons: 1 or 0 (checked); the value interface:
//                 its current value; the text interface: the first 501 characters of the text
//   "AXChildren"  the children, at most kMaxChildren of them
//   "AXPosition", "AXSize"  the component's extents in screen coordinates (in the window's, where
//                 the toolkit knows no screen coordinates: PositionsRelativeToWindow)
// Settable "AXValue": editable text that is editable, or a value interface (not a progress or
// level bar). Setting "AXValue" replaces the text or sets the number; "AXFocused" grabs the
// focus. Actions: "AXPress" is the first of click, press, activate, toggle, jump, else the
// object's first action; "AXShowMenu" is menu or popup; "AXConfirm" is activate; any other name
// is matched against the object's own action names, in any letter case.
//
// Everything a call reports is asked of the application in that call (linux_atspi_read.h):
// nothing of a tree is kept from one call to the next, and libatspi's own copy of the trees is
// not used (it lists children out of the application's order, twice or not at all). The
// questions go out pipelined, breadth first in pre-order, on connections of the layer's own (to
// the application's own socket where it offers one, else the bus);
// an application's own cache of its objects, read anew in each call, stands for most of them
// where it agrees with itself.
// "AXWindows" also takes Qt's top-level plain widgets (role filler) as windows. A position the
// toolkit does not know (x or y of INT_MIN, an element scrolled out of view) is unsupported.
//
// Errors: a request that timed out is -25204, and so is every later request of the same call
// (an application that hangs costs one timeout per call, not one per element); an object or
// application that is gone -25202, a bus that is gone -25211, an unsupported attribute -25205, a
// missing action -25206, a value that is not a number -25201, anything else -25200.
//
// libatspi is not thread-safe and dispatches on GLib's default main context: every function here
// is called under the desktop lock (linux_desktop.h), from the thread that owns that context.
// GLib's headers stay in the .cpp files; objects cross this header as opaque Node references.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/atspi/linux_atspi_node.h"

namespace tactile::platform::atspi {

// Starts libatspi once (when the environment, the display server or a session bus tells where
// the accessibility bus is) and tells whether the accessibility bus answers now. The reader knows
// no display server: `display_names_bus` asks the caller's whether it announces the bus (on X,
// the root window's AT_SPI_BUS, which libatspi reads itself); it is asked only where the
// environment names no bus, before the session bus's socket is looked for.
bool Ready(bool (*display_names_bus)());

// Lets libatspi handle what arrived on the bus since the last call (cache updates), so that
// reads see the applications as they are now. Call once at the start of each call.
void Pump();

// A new descriptor (close-on-exec, the caller's to close) of the accessibility bus connection
// through which the applications' change events arrive: readable when some wait. -1 before
// libatspi was started or without a connection.
int EventsFd();
// Lets libatspi handle what arrived on the bus for at most about `budget`, between calls: the
// change events of every application on the bus keep arriving while no call runs, and unread
// they pile up in the bus without bound and cost the next call their whole backlog. True when
// the budget ran out before everything was handled; does nothing before libatspi was started.
bool Drain(std::chrono::steady_clock::duration budget);
// Drops what this module kept during a call (the extents last read, so that a position and a
// size read one after the other cost one request). Call once at the end of each call.
void EndCall();

// For the rest of the call, objects not read yet are read for the tree's shape alone: their
// role, interfaces, name and children, none of what follows them (states, extents, value, text,
// a description asked apart), which are most of a walk's questions; and a read ahead below an
// object reads at most as many objects as a walk from a window passes on its way to the element
// numbered `index` in pre-order (at least 1; a negative index, which names no element, as many
// as observe's walk reads), those not read being read when reached. An element action's walk to
// an index needs no more; "AXValue", "AXPosition" and "AXSize" of such an object fail, and
// "AXDescription" may be missing. Objects read before keep what they hold.
void ReadShapeOnly(std::int64_t index);

// Every later request waits at most `seconds` for an application's answer.
void SetTimeout(float seconds);

// Requests that reach the children of an object after `deadline` see none, so that a walk of a
// hostile tree ends in bounded time.
void SetWalkDeadline(std::chrono::steady_clock::time_point deadline);

// Returns once the application of process `pid` has handled the `events` input events that
// reached it before, and at least `floor` has passed. A toolkit handles one input event per turn
// of its main loop and answers a request in a turn too, so a run of events + 2 requests, each
// sent when the one before was answered, ends after those events were handled. At most
// kMaxSettleRequests requests, each bounded by the request timeout.
inline constexpr int kMaxSettleRequests = 4096;
void Settle(std::int32_t pid, int events, std::chrono::milliseconds floor);

struct Application {
  Node node;
  std::int32_t pid = 0;
  std::string name;
};
// The applications on the accessibility bus that have a process, in the bus's order.
std::vector<Application> Applications();
// The first application of process `pid`, or none.
Node ApplicationOf(std::int32_t pid);

// Reads one attribute (see the table above). On success `out` holds the value with its element
// list empty, and `elements` the objects an array or element value refers to, in order.
int CopyAttribute(const Node& node, const std::string& attribute, AttrValue* out,
                  std::vector<Node>* elements);
int IsAttributeSettable(const Node& node, const std::string& attribute, bool* settable);
int SetAttribute(const Node& node, const std::string& attribute, const SetValue& value);
int PerformAction(const Node& node, const std::string& action);

// Whether the application of `node` gives positions relative to its window, knowing no screen
// coordinates (GTK 4; asked of the application once). "AXPosition" is then relative to the
// window, which is itself at 0, 0.
bool PositionsRelativeToWindow(const Node& node);

// The add-on's role word for an AT-SPI role number, or null when it has no equivalent.
const char* RoleWord(int role);

}  // namespace tactile::platform::atspi

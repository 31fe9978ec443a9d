// The windows an application shows, as the accessibility bus tells them, for a desktop layer that
// has no other window list (a GNOME session whose shell refuses its list to the add-on: gnome_
// accessible.h). Each window is known by its object (the application's bus name and the object's
// path), which stays the same while the window lives; whether it is the active window is asked
// of the application anew each time (its state), never taken from what the call read before.
//
// Threading: as linux_atspi.h, under the desktop lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/atspi/linux_atspi_node.h"

namespace tactile::platform::atspi {

struct ShownWindow {
  Node node;
  std::string key;    // the application's bus name and the object's path
  std::string title;  // the accessible name
  Size size;          // the window's extent (its own space: where it lies is not known)
  bool active = false;
};

// The windows (frames, dialogs and the other window roles) the application of process `pid`
// shows, the active one first; an error number when the application cannot be read.
int ShownWindows(std::int32_t pid, std::vector<ShownWindow>* out);

// Whether the application of process `pid` shows a window, read as ShownWindows reads them but
// without asking each window for its name, size and state.
bool ShowsWindow(std::int32_t pid);

// Whether the window is the active one now, asked anew; none when it does not answer (gone).
std::optional<bool> ActiveNow(const Node& window);

}  // namespace tactile::platform::atspi

// How the accessibility side reads an object's children (internal to the linux_atspi* files).
//
// Most come from libatspi's copy of the application's tree, which costs no request. Rows that a
// list or table makes on demand (at or below an object that manages its descendants) are not in
// that copy: their children are read through the Collection interface, one request for the
// children and one for the list of all their descendants, from which the children's own
// children are known where they are none or one; one request per child where the application
// does not serve Collection.
//
// Threading: as linux_atspi.h, under the desktop lock.
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <vector>

#include "platform/linux_atspi_node.h"

namespace tactile::platform::atspi {

// The children of `obj`, at most kMaxChildren, in order; -25204 once the call hung, and none
// (-25204) or only those read so far once `deadline` has passed.
int Children(AtspiAccessible* obj, std::chrono::steady_clock::time_point deadline,
             std::vector<Node>* out);

// Forgets what the call learnt of children (start and end of each call).
void ForgetChildren();

}  // namespace tactile::platform::atspi

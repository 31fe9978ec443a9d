// How the accessibility side reads the applications' trees (internal to the linux_atspi* files).
//
// Everything a call reports of an object is asked of its application in that call (but a GTK 3
// object's interfaces, which cannot change while it lives), and nothing else is kept across calls
// but which questions to ask: libatspi's own copy of a tree (filled in bulk from the toolkit's
// cache and patched by change events) lists children out of the application's order, twice or not
// at all where a toolkit's events and its answers disagree, so it is not used. Asking costs a round
// trip per question; to keep a walk of 500 elements fast the questions are pipelined: reading an
// object reads objects below it too (up to the levels asked for), with up to kInFlight requests
// on the way at once, and each answer sends the questions it makes possible (an object's
// children lead to their own questions, its interfaces to its extents, value or text). A go asks
// about at most kReadBudget objects, the next one always the first in pre-order of those known
// so far (an object's children become known when it answers, or at once from the cache below);
// those it leaves unasked are let go and read, in a go of their own, when a later question
// reaches them. An application answers in the order it was asked, so the wait is about one
// round trip per level of the tree instead of one per question.
//
// Where the application serves a cache of its objects (org.a11y.atspi.Cache: GTK 3 and 4), one
// GetItems, asked anew in each call that reads below an object and forgotten at its end, gives
// every object's role, interfaces, name, description, states and children (by their index in
// their parent); it is taken for an object only where it agrees with itself (listed once, with a
// child count in bounds; no MANAGES_DESCENDANTS), and such an object is then asked only for its extents, value or text, and
// for its children where the cache does not hold each one it counts once, at its index (GTK 4
// leaves out those not asked about yet). Every other object is read question by question,
// except that the children of an object whose own children GTK 3 makes on demand
// (MANAGES_DESCENDANTS, which keeps them out of the cache) are taken from one
// Collection.GetMatches of all its descendants in pre-order, asked beside its own questions: a
// child whose stretch of that list holds exactly as many objects as its child count has those as
// its children, in order (any other is asked); and the roles its descendants had most often when
// last read (kept as a choice of questions alone) are asked of it at once too, one GetMatches per
// role, so that a descendant one of those answers names is not asked its role (any other is):
//
// Per object: its role, interfaces, its properties at once (name, description, child count; GTK
// only, as Qt 5 ends the application on GetAll at its root: elsewhere the name alone) and its
// children (GetChildren, asked of GTK 3 only where the count is not 0; GTK 4's list leaves out a
// stack's pages, so there each child by its index, the way every assistive technology reads
// them); then, as its role and interfaces call for, its states, screen extents, current value,
// and the first 501 characters of its text (its length first, then those characters; GTK 4's
// 501 at once, as it cuts a range at the text's end; a GTK 3 label's whole text at once, cut
// here).
//
// The questions go to the application on a socket of its own where it offers one (GTK 3's bridge
// does: Application.GetApplicationBusAddress), which spares the bus daemon a copy of every
// question and answer; else through the bus. Only a plain Unix socket whose listening process is
// the application's own is taken; the connection is kept while its application runs.
//
// The waits never dispatch anything (no callback of libatspi runs inside them). A request waits
// behind the ones sent before it, so each may take until the deadline the caller gives (the
// walk's budget), and at least the request timeout; one that gets no answer by then marks the
// call hung (see linux_atspi_object.h).
//
// An application's own connection is opened on a thread of its own, which the call waits for at
// most 250 ms (libdbus's connect blocks while the application's accept queue is full); one not
// open by then is taken in a later call, the application being asked through the bus meanwhile.
//
// Threading: as linux_atspi.h, under the desktop lock; the opening thread touches only the
// connection it opens and what it shares with the call that started it (under its own mutex).
#pragma once

#include <atspi/atspi.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/atspi/linux_atspi_node.h"
#include "platform/atspi/linux_atspi_object.h"

namespace tactile::platform::atspi {

// Levels a walk reads from a window down: the window and the 24 levels below it that it reports
// (tree.h's kMaxDepth), or, as Children's default, the 24 below a window read alone. An object a
// go left unasked is read later with no more levels than that go gave it, and the children of an
// object read with n levels (n >= 2) with at most n - 1, so that no go reads below what a walk
// from the window reports.
inline constexpr int kAllLevels = 25;

// What this call read of `obj`, reading it first where it has not been read, and with it objects
// up to `levels` levels from it down (1: the object alone, with its list of children), as many as
// the go's budget allows (see above); -25204 once the call hung or `deadline` passed. The
// reference stays valid until ForgetReads.
const Read& ReadOf(AtspiAccessible* obj, std::chrono::steady_clock::time_point deadline,
                   int levels = kAllLevels);

// The children of `obj`, at most kMaxChildren, in the application's order, read with objects up
// to `levels` levels from them down as far as the go's budget allows (see above). -25204 once
// the call hung or `deadline` passed.
int Children(AtspiAccessible* obj, std::chrono::steady_clock::time_point deadline,
             std::vector<Node>* out, int levels = kAllLevels - 1);

// Whether `obj`'s application knows no screen coordinates (GTK 4), so that its extents are read
// in its window's.
bool InWindowCoordinates(AtspiAccessible* obj);

// For the rest of the call, objects not read yet are read for the tree's shape alone, and a read
// ahead reads no further than a walk to the element numbered `index` (ReadShapeOnly in
// linux_atspi.h says what that leaves out).
void LimitReadsToShape(std::int64_t index);

// Forgets what the call read (start and end of each call), and reads whole again after
// LimitReadsToShape.
void ForgetReads();

}  // namespace tactile::platform::atspi

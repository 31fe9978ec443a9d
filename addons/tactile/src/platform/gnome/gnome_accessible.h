// The windows of a GNOME session whose shell refuses its window list to the add-on (a user's
// GNOME 43 session: the shell answers only callers it trusts) while mutter's remote desktop and
// screen cast answer: windows, titles, sizes and which one is active come from the accessibility
// bus (linux_atspi_windows.h); each window's input and capture go through a stream of mutter's
// that records the focused window, made while the window is the active one and kept while it
// lives.
//
//   window list    every shown window (frame, dialog, ...) of the applications with a process,
//                  placed at (0, 0): no position is known. Window number: one the add-on gives
//                  each accessible window (by its bus name and object path) for the life of
//                  the process, from 0x50000000 up (above every X window id, and apart from
//                  the KWin layer's). Its frame: its accessible size, or where it has a stream
//                  the larger of that and the stream's newest frame (Qt's title bar lies
//                  outside its accessible window, in the stream). The stream is made at the
//                  first window list that finds the window active (Warm), so that the frame a
//                  caller is given first is the one it keeps
//   streams        mutter records whichever window has the focus when no window is named: the
//                  add-on asks only while the accessibility bus shows the window active, and
//                  takes the stream as that window's only where the window is still active once
//                  the stream's first frame came and the frame has the window's size (its
//                  accessible size, with at most 160 pixels of the toolkit's decoration around
//                  it each way); otherwise the stream is ended and the call fails
//
// Thread safety: under the desktop lock only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/gnome/gnome_remote.h"
#include "platform/atspi/linux_atspi_node.h"
#include "platform/pipewire/pipewire_stream.h"

namespace tactile::platform::gnome::a11y {

// The first window number the add-on gives an accessible window (see above).
inline constexpr std::uint32_t kFirstNumber = 0x50000000;

// Whether the shell refuses its window list to the add-on while mutter answers: decided at the
// first call, and kept for the life of the process.
bool ShellRefuses();

struct Shown {
  std::uint32_t number = 0;
  std::int32_t pid = 0;
  std::string title;
  Size accessible;  // the accessible window's size
  Rect frame;       // at (0, 0)
  bool active = false;
  atspi::Node node;
};

// The shown windows of `pids` read anew (with the numbers given before to those seen before);
// forgets the windows of those processes no longer shown and, where `all` (`pids` are every
// process on the accessibility bus), of processes not among `pids`.
std::vector<Shown> List(const std::vector<std::int32_t>& pids, bool all = true);

// A window's session and stream, and the size of the window in the stream (its newest frame's,
// as of the last Linked or LinkFor).
struct Link {
  std::unique_ptr<Remote> remote;
  std::unique_ptr<pw::Stream> stream;
  Size size;
};
// The link of window `number` where it has a live one, else null.
Link* Linked(std::uint32_t number);
// The link of `window`: the one it has, else a new one made while it is active (see above);
// null with `why` set when it has none and is not active, or the stream is not its.
Link* LinkFor(const Shown& window, std::string* why);

// Gives the active windows of `list` that have none a link now, so that their frames are their
// streams' from the first window list that shows them (a Qt window's positions lie below its
// title bar, which only its stream shows), and updates their frames. A window whose stream could
// not be made is not tried again here until it has been seen inactive. The windows of processes
// `skip` names are left as they are.
void Warm(std::vector<Shown>* list, const std::function<bool(std::int32_t pid)>& skip);

}  // namespace tactile::platform::gnome::a11y

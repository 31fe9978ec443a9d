// The windows of a GNOME session as the add-on places them. The shell's list (gnome_remote.h)
// names no process and gives a window's frame without what the toolkit draws around it, so each
// window is given to the process whose accessible window has its title, else (an accessible
// window of another title, or none) to the one accessible window of its shape; its buffer, in
// whose space input and capture go, is the larger of the shell's frame and the accessible window
// (GTK's client-side shadow lies inside the buffer, Qt's title bar outside its accessible
// window). No position is known: every window is placed at (0, 0). An XWayland client's window
// is given to its process by title alone; its place and size are X's (gnome_desktop.h).
//
// A window's process never changes while it lives, and its buffer's size stays the same while
// the shell gives it the same frame, so both are kept, process-wide, until the window is gone;
// the accessibility bus is asked only when a window is new or its frame changed.
//
// Thread safety: used under the desktop lock only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/gnome/gnome_remote.h"

namespace tactile::platform::gnome {

struct Placed {
  Window window;
  std::int32_t pid = 0;
  Rect frame;  // the buffer, at (0, 0)
};

// The shell's list read anew (none with `why` set when the shell does not answer or refuses the
// add-on); it is kept, process-wide, for Kept.
std::optional<std::vector<Window>> Fresh(std::string* why);
// The list as last read, while the shell announced no change since (gnome_remote.h: ShellChanges),
// else read anew. Input uses it: the focus moving to another application and windows opening or
// closing are announced; what is not (a resize, the focus moving between windows of one
// application) is read by the next call that reads the list anew.
std::optional<std::vector<Window>> Kept(std::string* why);

// The windows of `list` that are shown and belong to a process on the accessibility bus, which
// `accessibility` answers for; forgets the windows `list` no longer holds.
std::vector<Placed> Place(Desktop& accessibility, const std::vector<Window>& list);
// The process of a window placed before, 0 when none is known.
std::int32_t KnownOwner(std::uint64_t id);
// The buffer of a window placed before, while the shell gives it the frame it had then; none
// otherwise.
std::optional<Rect> KnownFrame(const Window& window);
// The size of the process's accessible window of that title (0 x 0 when none).
Size AccessibleSize(Desktop& accessibility, std::int32_t pid, const std::string& title);

}  // namespace tactile::platform::gnome

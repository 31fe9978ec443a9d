// KWin grants some protocols (fake input, window streams) only to the programs that a .desktop
// file names (X-KDE-Wayland-Interfaces). It decides that for each new connection of a process, on
// its main thread, at the connection's first round trip, before it lists the globals: it looks
// the executable up among the .desktop files and then reads and hashes the whole executable file
// twice (once by its path, once through /proc) to see that the program is the one named. For a
// 100 MB node that takes about 1.7 s on an idle machine, more on a busy one, and an application
// embedding a larger runtime longer still, so that first answer is waited for by the file's size,
// not by the wait that tells a KWin that is gone.
#pragma once

#include <chrono>

namespace tactile::platform::kwin {

// How long the first round trip of a new connection of this process to KWin may take: the wait
// for any answer plus the vetting of this process's executable, within a bound for a KWin that
// hangs. Decided once, on first use.
std::chrono::milliseconds FirstAnswerWait();

}  // namespace tactile::platform::kwin

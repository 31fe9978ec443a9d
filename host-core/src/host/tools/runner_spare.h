// A shell runner started ahead of need, so that a tool call does not wait for this program to
// be loaded and linked before its command can start.
//
// While enabled, at most one spare runner waits, started exactly as spawn_tool_runner starts
// one (same program, arguments, pipes and own process group) but not yet given its start
// frame: it blocks reading its standard input. A call takes the spare and writes its frame;
// taking it starts the next spare on the blocking pool, off the caller's path. A spare that
// has died meanwhile is killed (its group) and reaped by the taker, who then starts a runner of
// its own as if there were no spare; a spare that fails to start is simply not there.
//
// Serve mode enables it; tests and tools that count this process's children leave it off.
// Disabling kills the waiting spare. A spare left at exit ends itself: its standard input
// reaches its end when this process goes, and a runner without a frame exits.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>

#include "tools/runner.h"

namespace tools {

void enable_runner_spare(bool on);

// The waiting spare, frame not yet written, its control pipe blocking-free as spawn_tool_runner
// leaves it; none when disabled or none is ready. Starts the next spare in the background.
std::optional<StartedRunner> take_runner_spare();

// True while a started spare waits to be taken (a spare still starting does not count).
bool runner_spare_waiting();

}  // namespace tools

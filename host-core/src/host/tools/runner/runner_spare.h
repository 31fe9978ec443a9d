// A shell runner started ahead of need, so that a tool call does not wait for the runner
// program to be loaded and linked before its command can start.
//
// While enabled, at most one spare runner waits, started exactly as spawn_tool_runner starts
// one (same program, arguments, pipes and own process group) but not yet given its start
// frame: it blocks reading its standard input. A call takes the spare and writes its frame.
//
// The next spare starts only once the runner of the latest call has ended (spawn_tool_runner
// names that runner with follow_runner_for_spare). Starting a runner costs CPU time (little for
// the runner program, linked statically; about a short login shell's worth for this program with
// its shared objects, the fallback runner); spent while a command runs, it would slow the very
// command the spare was meant to speed up. Between calls it is off
// everyone's path, and the spare is ready for the next one. A spare counts as waiting as soon as
// it has been started; a call that takes it while it is still loading waits for the rest of the
// load, which is still less than a runner started from nothing. When calls overlap, only the latest one's end counts: a
// long-running command does not keep later calls from getting spares. Without a pidfd for the
// runner (old kernels) the next spare starts at once instead.
//
// A start that falls due while a spare still waits (a runner ended after a call that found no
// spare and started its own) stays due, and happens the moment that spare is taken, so while
// its call runs; the runner of that call then ends with the next spare waiting, and so on: once
// calls have come back to back, each spare starts as its predecessor is taken. That costs the
// running command some CPU, but a call right after it finds its spare (and the sandbox made
// ahead) ready instead of waiting for it to be made.
//
// A spare that has died meanwhile is killed (its group) and reaped by the taker, who then
// starts a runner of its own as if there were no spare; a spare that fails to start is simply
// not there until the next call's runner ends.
//
// Spares are started by one thread of their own ("velt-spare"), started on the first enable (or
// the first retire_runner) and then kept for the life of the process, idle in poll between
// starts. The same thread keeps and reaps the runners that calls retire (retire_runner), spares
// on or off, so that a call need not wait for its runner's end. A retired runner's command has
// ended, so it counts as ended for the next spare too.
//
// A spare is also told, as it starts, which sandbox its call will most likely want: the latest
// call's (none after an unconfined call), which it makes while it waits (runner_sandbox.h's
// run_in_sandbox_ahead) and throws away when its call wants another.
//
// Serve mode enables it; tests and tools that count this process's children leave it off.
// Disabling kills the waiting spare. A spare left at exit ends itself: its standard input
// reaches its end when this process goes. Whatever reads the frame then reads that end instead
// and ends: the runner, or the first process of a sandbox made ahead, after which the runner,
// seeing it end without a frame, reads the end itself and ends too.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <optional>

#include "runtime/child.h"
#include "tools/runner/runner.h"

namespace tools {

void enable_runner_spare(bool on);

// The waiting spare, frame not yet written, its control pipe blocking-free as spawn_tool_runner
// leaves it; none when disabled or none is ready. Starts nothing: see follow_runner_for_spare.
std::optional<StartedRunner> take_runner_spare();

// `runner` is the runner of a call that has just been handed out (a spare or one started on the
// spot): the next spare starts when it has ended. Does nothing while disabled.
void follow_runner_for_spare(const runtime::Child& runner);

// The sandbox of the call just started (none: it runs unconfined), which the spares started
// from now on make ahead of their calls. Does nothing while disabled.
void expect_sandbox_for_spare(const std::optional<RunnerSandbox>& sandbox);

// True while a started spare waits to be taken (a spare still starting does not count).
bool runner_spare_waiting();

// `runner` has sent its command's status (runner.h) and now only guards what the command left
// in its group `pgid`, ending by itself once that is gone. The caller goes on at once: the
// spare's thread holds `control` open while the runner lives (so those jobs run on while this
// process does, and are killed by the runner when this process ends) and then reaps it. A
// retired runner ended by a signal was stopped from outside: its group is killed before the
// reap. Should no thread be available for this, the control pipe is closed and the group killed
// here, and the runner reaped.
void retire_runner(runtime::Child runner, platform::UniqueFd control, pid_t pgid);

}  // namespace tools

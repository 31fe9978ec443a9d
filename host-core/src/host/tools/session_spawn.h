// Starting a program as the leader of a new session: a process group of its own and no
// controlling terminal.
//
// The login-shell probe runs the user's shell as an interactive login shell. With the host's
// controlling terminal (a host started from a terminal) such a shell would try to take the
// terminal over, and could stop itself waiting for it; in a session of its own it has none.
//
// The child otherwise starts like every child of the host (platform/spawn.h): signals at their
// defaults with an empty mask, only descriptors 0..2 inherited, the host's environment and
// current folder; standard input and error from/to the null device, standard output a pipe;
// a program or argument holding a NUL byte is refused before anything starts.
//
// Thread safety: may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace tools {

// `program` must be a path. The result's stdout_pipe is the host's read end.
std::expected<platform::SpawnedProcess, platform::SpawnError> spawn_session_leader(
    const std::string& program, const std::vector<std::string>& args);

}  // namespace tools

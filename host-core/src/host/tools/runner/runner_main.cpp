// velt-tool-runner: the shell tool's runner child (tools/runner/runner.h) as a program of its own.
//
// The host starts it, when it finds it beside its own executable, instead of starting itself
// again with --internal-tool-runner: the same code, but linked without the rest of the host, so
// the dynamic loader has next to nothing to do before the command starts. Arguments are ignored
// (the host passes "--internal-tool-runner", as it would to itself).
#include <csignal>

#include "tools/runner/runner.h"

int main() {
  // As in the host: a write to a closed pipe must be an error value, never the end of the runner.
  std::signal(SIGPIPE, SIG_IGN);
  tools::run_internal_tool_runner();
}

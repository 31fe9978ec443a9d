// Entry of the host test binary. Like the host program, it becomes the shell runner when started
// with --internal-tool-runner: the runner's host side starts its own executable, which here is
// this binary.
#include <gtest/gtest.h>

#include <csignal>

#include "tools/runner/runner_entry.h"

int main(int argc, char** argv) {
  tools::run_as_tool_runner_when_asked(argc, argv);
  // The host ignores SIGPIPE: a closed pipe is an error value, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

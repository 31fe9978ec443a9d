// Entry of the built-in tools test binary. Like the host program, it becomes the shell runner
// when started with --internal-tool-runner, so the Bash calls of the dispatch tests run for real.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <string_view>

#include "tools/runner.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--internal-tool-runner") {
      // The runner's standard output belongs to the command: nothing may be logged there.
      spdlog::set_level(spdlog::level::off);
      tools::run_internal_tool_runner();
    }
  }
  // The host ignores SIGPIPE: a closed pipe is an error value, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

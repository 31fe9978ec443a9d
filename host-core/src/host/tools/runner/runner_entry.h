// For a program that the host's code may start as its shell runner: the host itself starts
// itself again when the runner program is missing (runner_program.h), and test and benchmark
// binaries, which link the host's code, stand in for the host and so are started as the runner.
//
// Thread safety: call first thing in main, before any thread starts.
#pragma once

#include <spdlog/spdlog.h>

#include <string_view>

#include "tools/runner/runner.h"

namespace tools {

// When one of `argv` is "--internal-tool-runner", becomes the runner and never returns: nothing
// is logged (the runner's standard output is the command's). Otherwise returns at once.
inline void run_as_tool_runner_when_asked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--internal-tool-runner") {
      spdlog::set_level(spdlog::level::off);
      run_internal_tool_runner();
    }
  }
}

}  // namespace tools

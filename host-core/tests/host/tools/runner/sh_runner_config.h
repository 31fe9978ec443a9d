// The start configuration of a runner whose command is `/bin/sh -c <script>` in "/".
#pragma once

#include <string>
#include <utility>

#include "tools/runner/runner_config.h"

namespace test_runner {

inline tools::ToolRunnerStartConfig sh(std::string script) {
  tools::ToolRunnerStartConfig c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.workspace = "/";
  return c;
}

}  // namespace test_runner

// Helpers of the ignore, walker and Glob tests: environment guards, building file trees, and
// running the reference programs (git, rg) with their output captured.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "platform/fd.h"
#include "platform/spawn.h"

namespace search_fixture {

namespace fs = std::filesystem;

using test_env::EnvGuard;

// A home folder of the test's own, so the user's git configuration and ignore files stay out.
struct IsolatedHome {
  explicit IsolatedHome(const fs::path& home)
      : home_guard("HOME", home.c_str()),
        xdg_guard("XDG_CONFIG_HOME", nullptr),
        data_guard("QUOR_AGENT_DATA_DIR", nullptr),
        git_global("GIT_CONFIG_NOSYSTEM", "1") {
    fs::create_directories(home);
  }
  EnvGuard home_guard;
  EnvGuard xdg_guard;
  EnvGuard data_guard;
  EnvGuard git_global;
};

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs `program` with `args` in `cwd`, standard input from `stdin_text`, and returns its exit
// status and standard output. The environment is the test process's own.
inline RunResult run(const std::string& program, const std::vector<std::string>& args,
                     const fs::path& cwd, const std::string& stdin_text = "") {
  RunResult result;
  test_files::TempDir tmp("velt-run");
  const fs::path input = tmp / "stdin";
  test_files::write(input, stdin_text);
  platform::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  platform::SpawnOptions opts;
  opts.program = program;
  opts.args = args;
  opts.cwd = cwd;
  opts.stdin_mode = platform::Stdio::from_fd(in.get());
  opts.stdout_mode = platform::Stdio::pipe();
  auto child = platform::spawn(opts);
  if (!child) return result;
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(child->stdout_pipe.get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    result.out.append(buf, *n);
  }
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Creates each listed path under `root`: names ending in "/" as folders, others as files holding
// their own name.
inline void make_tree(const fs::path& root, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (p.ends_with('/')) {
      fs::create_directories(root / p);
    } else {
      test_files::write(root / p, p + "\n");
    }
  }
}

}  // namespace search_fixture

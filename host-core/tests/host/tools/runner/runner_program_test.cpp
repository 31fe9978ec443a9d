// Which program a runner starts from: the runner program when it is there, else this executable
// in its runner mode (this test binary's main dispatches that mode like the host's).
#include "tools/runner/runner_program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <functional>
#include <string>

#include "common/files.h"
#include "common/wait.h"
#include "runtime/io.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_config.h"
#include "tools/runner/runner_spare.h"
#include "sh_runner_config.h"

namespace {

namespace fs = std::filesystem;

// The program a live process runs.
std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// What `fd` has given so far, after a read that waits at most 100 ms for more.
const std::string& read_line(int fd, std::string& got) {
  pollfd p{fd, POLLIN, 0};
  auto ready = runtime::wait_fds(std::span<pollfd>(&p, 1),
                                 runtime::Clock::now() + std::chrono::milliseconds(100));
  char buf[64];
  if (ready && *ready) {
    if (auto n = runtime::read_some(fd, buf, sizeof buf)) got.append(buf, *n);
  }
  return got;
}

std::string self_exe() { return fs::canonical("/proc/self/exe").string(); }

using test_runner::sh;

class RunnerProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    tools::enable_runner_spare(false);
    tools::set_tool_runner_folder(std::nullopt);
  }

  // Starts a command through a runner and returns the runner's program, read while the command
  // runs; the command's output must come back as from any runner.
  std::string run_and_name_program() {
    auto r = tools::start_tool_runner(sh("echo ran; exec sleep 300"));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    if (!r) return {};
    const std::string exe = exe_of(r->child.pid());  // the runner waits for its command
    std::string out;
    EXPECT_EVENTUALLY(read_line(r->stdout_pipe.get(), out) == "ran\n");
    r->control.reset();  // closing the control pipe ends the command
    auto st = r->child.wait();
    EXPECT_TRUE(st.has_value() && st->signaled());  // the group kill took the runner too
    return exe;
  }
};

TEST_F(RunnerProgram, FoundOnlyAsAnExecutableRegularFile) {
  test_files::TempDir dir;
  const fs::path runner = dir / std::string(tools::kToolRunnerProgramName);
  EXPECT_EQ(tools::tool_runner_program_in(dir.path()), std::nullopt);  // missing

  struct Case {
    const char* what;
    std::function<void()> make;
    bool found;
  };
  const fs::path target = dir / "elsewhere";
  test_files::write(target, "#!/bin/sh\n");
  ::chmod(target.c_str(), 0755);
  const Case cases[] = {
      {"executable file", [&] { test_files::write(runner, "x"); ::chmod(runner.c_str(), 0755); },
       true},
      {"file without execute permission",
       [&] { test_files::write(runner, "x"); ::chmod(runner.c_str(), 0644); }, false},
      {"folder", [&] { fs::create_directory(runner); }, false},
      {"link to an executable file", [&] { fs::create_symlink(target, runner); }, true},
      {"dangling link", [&] { fs::create_symlink(dir / "nothing", runner); }, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(runner);
    c.make();
    auto found = tools::tool_runner_program_in(dir.path());
    EXPECT_EQ(found.has_value(), c.found) << c.what;
    if (found) {
      EXPECT_EQ(*found, runner) << c.what;
    }
  }
}

TEST_F(RunnerProgram, DefaultFolderIsThisExecutablesFolder) {
  const fs::path folder = fs::path(self_exe()).parent_path();
  auto program = tools::tool_runner_program();
  ASSERT_TRUE(program.has_value()) << program.error().message;
  auto expected = tools::tool_runner_program_in(folder);
  EXPECT_EQ(*program, expected ? expected->string() : std::string(tools::kSelfExePath));
}

TEST_F(RunnerProgram, TheRunnerProgramIsStartedWhenPresent) {
  const fs::path installed = fs::canonical(VELT_TOOL_RUNNER_BIN);
  tools::set_tool_runner_folder(installed.parent_path());
  EXPECT_EQ(run_and_name_program(), installed.string());
}

TEST_F(RunnerProgram, ThisExecutableIsStartedWhenItIsAbsent) {
  test_files::TempDir empty;
  tools::set_tool_runner_folder(empty.path());
  EXPECT_EQ(run_and_name_program(), self_exe());

  // Installed later, it is used from the next start on.
  const fs::path installed = fs::canonical(VELT_TOOL_RUNNER_BIN);
  fs::create_symlink(installed, empty / std::string(tools::kToolRunnerProgramName));
  EXPECT_EQ(run_and_name_program(), installed.string());
}

TEST_F(RunnerProgram, TheSpareIsStartedFromTheSameProgram) {
  const fs::path installed = fs::canonical(VELT_TOOL_RUNNER_BIN);
  tools::set_tool_runner_folder(installed.parent_path());
  tools::enable_runner_spare(true);
  ASSERT_EVENTUALLY(tools::runner_spare_waiting());
  auto spare = tools::take_runner_spare();
  ASSERT_TRUE(spare.has_value());
  EXPECT_EQ(exe_of(spare->child.pid()), installed.string());
}

}  // namespace

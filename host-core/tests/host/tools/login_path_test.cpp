// The login-shell PATH probe with real shells (bash, dash) and a temporary HOME.
#include "tools/login_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/procs.h"
#include "common/wait.h"
#include "runtime/cancel.h"
#include "tools/shell.h"

namespace fs = std::filesystem;

namespace {

using tools::shell::login_path_from_output;

// Sets an environment variable for the life of the guard.
using test_env::EnvGuard;

// A login shell with a temporary HOME holding the given start-up file.
struct LoginShell {
  test_files::TempDir home{"velt-home"};
  EnvGuard shell_env;
  EnvGuard home_env;

  LoginShell(const std::string& shell, const std::string& startup_file, const std::string& script)
      : shell_env("SHELL", shell), home_env("HOME", home.path().string()) {
    test_files::write(home / startup_file, script);
  }
};

TEST(LoginPath, OutputParsing) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"Welcome!\nmotd line\n/opt/x/bin:/usr/bin", "/opt/x/bin:/usr/bin"},
      {"banner\r\n/usr/bin\r\n", "/usr/bin"},
      {"  /usr/bin \t\n", "/usr/bin"},
      {"/usr/bin\n\n", std::nullopt},  // the last line is empty
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"   ", std::nullopt},
      {"/usr/\xff/bin", std::nullopt},  // not UTF-8
      {"caf\xc3\xa9\n/bin", "/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_path_from_output(c.output), c.path) << c.output;
}

TEST(LoginPath, ShellChoice) {
  test_files::TempDir tmp("velt-shellchoice");
  {
    EnvGuard shell("SHELL", "/bin/sh");
    EXPECT_EQ(tools::shell::probe_shell(), "/bin/sh");
  }
  {
    // A SHELL that is not executable falls back to the fixed candidates.
    test_files::write(tmp / "plain", "");
    EnvGuard shell("SHELL", (tmp / "plain").string());
    auto chosen = tools::shell::probe_shell();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_TRUE(*chosen == "/bin/zsh" || *chosen == "/bin/bash" || *chosen == "/bin/sh") << *chosen;
  }
}

TEST(LoginPath, ProbesBashAndDash) {
  {
    LoginShell sh("/bin/bash", ".bash_profile",
                  "echo 'Welcome to the machine'\nexport PATH=/velt/marker:$PATH\n");
    auto path = tools::shell::probe_user_login_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->starts_with("/velt/marker:")) << *path;
  }
  if (!tools::shell::is_executable_file("/bin/dash")) GTEST_SKIP() << "no dash here";
  {
    LoginShell sh("/bin/dash", ".profile", "echo banner\nexport PATH=/velt/dash:$PATH\n");
    auto path = tools::shell::probe_user_login_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->starts_with("/velt/dash:")) << *path;
  }
}

TEST(LoginPath, FailedAnswersGiveNothing) {
  struct Case {
    const char* what;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"exit 1", "exit 1\n"},
      {"bad UTF-8", "printf 'caf\\351\\n'\n"},
      {"empty PATH", "export PATH=\n"},
  };
  for (const auto& c : cases) {
    LoginShell sh("/bin/bash", ".bash_profile", c.script);
    EXPECT_EQ(tools::shell::probe_user_login_path(), std::nullopt) << c.what;
  }
}

TEST(LoginPath, HangingShellIsGivenUpAndKilledProbedOnce) {
  LoginShell sh("/bin/bash", ".bash_profile",
                "echo x >> \"$HOME/probes\"\necho $$ > \"$HOME/pid\"\nsleep 300\n");
  tools::shell::LoginPathCache cache;

  // A caller whose request is cancelled stops waiting; the probe goes on.
  auto ctx = runtime::RequestCtx::make();
  std::thread canceller([&] {
    ASSERT_EVENTUALLY(test_files::read(sh.home / "pid").ends_with("\n"));
    ctx->cancel();
  });
  {
    runtime::CtxScope scope(ctx);
    bool cancelled = false;
    try {
      (void)cache.get();
    } catch (const runtime::Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
  }
  canceller.join();
  {
    const pid_t shell_pid = pid_t(std::stol(test_files::read(sh.home / "pid")));
    test_procs::ProcStat running;
    ASSERT_TRUE(test_procs::read_stat(shell_pid, running));  // still there: the probe goes on
    EXPECT_EQ(running.session, shell_pid);
    EXPECT_EQ(running.pgrp, shell_pid);
  }

  // Later callers share the same probe and get nothing once its 5 seconds are over.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> got[3];
  std::thread a([&] { got[0] = cache.get(); });
  std::thread b([&] { got[1] = cache.get(); });
  got[2] = cache.get();
  a.join();
  b.join();
  for (const auto& g : got) EXPECT_EQ(g, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::seconds(30));   // not the 300 s sleep
  EXPECT_EQ(cache.get(), std::nullopt);  // never asked again
  EXPECT_EQ(test_files::read(sh.home / "probes"), "x\n");

  // The shell led a session and group of its own (so no controlling terminal); nothing of it
  // outlives the wait.
  const pid_t shell_pid = pid_t(std::stol(test_files::read(sh.home / "pid")));
  test_procs::ProcStat st;
  EXPECT_EVENTUALLY(test_procs::live_session_members(shell_pid).empty() &&
                    test_procs::live_group_members(shell_pid).empty());
  EXPECT_FALSE(test_procs::read_stat(shell_pid, st) && st.state != 'Z');
}

TEST(LoginPath, OneProbeSharedByConcurrentCallers) {
  LoginShell sh("/bin/bash", ".bash_profile",
                "echo x >> \"$HOME/probes\"\nexport PATH=/velt/once:$PATH\n");
  tools::shell::LoginPathCache cache;
  std::vector<std::optional<std::string>> got(4);
  std::vector<std::thread> callers;
  for (auto& g : got) callers.emplace_back([&g, &cache] { g = cache.get(); });
  for (auto& t : callers) t.join();
  ASSERT_TRUE(got[0].has_value());
  EXPECT_TRUE(got[0]->starts_with("/velt/once:"));
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(cache.get(), got[0]);
  EXPECT_EQ(test_files::read(sh.home / "probes"), "x\n");
}

TEST(LoginPath, FindUserProgram) {
  test_files::TempDir tmp("velt-userprog");
  const fs::path host_bin = tmp / "host";
  const fs::path login_bin = tmp / "login";
  for (const fs::path& p :
       {host_bin / "rg", login_bin / "rg", login_bin / "only", tmp / "rel/only"}) {
    test_files::write(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  test_files::write(host_bin / "plain", "");  // not executable
  int login_asked = 0;
  auto login = [&]() -> std::optional<std::string> {
    ++login_asked;
    return "rel:" + login_bin.string();
  };
  using tools::shell::find_user_program_in;
  const std::string host_path = "rel::" + host_bin.string();
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());  // where the relative entries would point

  EXPECT_EQ(find_user_program_in("rg", host_path, login), (host_bin / "rg").string());
  EXPECT_EQ(login_asked, 0);  // found on the host's PATH: the login shell is not asked
  EXPECT_EQ(find_user_program_in("only", host_path, login), (login_bin / "only").string());
  EXPECT_EQ(login_asked, 1);
  EXPECT_EQ(find_user_program_in("plain", host_path, login), std::nullopt);
  EXPECT_EQ(find_user_program_in("only", std::nullopt, [] { return std::nullopt; }), std::nullopt);
  EXPECT_EQ(find_user_program_in("only", "rel", [] { return std::optional<std::string>("rel"); }),
            std::nullopt);
  fs::current_path(old_cwd);

  EXPECT_EQ(tools::shell::program_names("rg"), std::vector<std::string>{"rg"});
  {
    EnvGuard path("PATH", host_bin.string());
    EXPECT_EQ(tools::shell::find_user_program("rg"), (host_bin / "rg").string());
  }
}

}  // namespace

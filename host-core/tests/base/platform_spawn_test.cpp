#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "platform/spawn.h"

namespace platform {
namespace {

TEST(PlatformSpawn, FindProgramSearchesThePathInOrder) {
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin:/usr/bin"), "/bin/sh");
  EXPECT_EQ(find_program("./x/y", ""), "./x/y");  // a path is taken as is
  EXPECT_EQ(find_program("velt-no-such-program", "/bin:/usr/bin"), std::nullopt);
  EXPECT_EQ(find_program("", "/bin"), std::nullopt);
  EXPECT_EQ(find_program("tmp", "/"), std::nullopt);  // a folder is not a program
}

TEST(PlatformSpawn, EnvironmentWithSetsReplacesAndRemoves) {
  ::setenv("VELT_T_KEEP", "1", 1);
  ::setenv("VELT_T_DROP", "1", 1);
  ::setenv("VELT_T_SET", "old", 1);
  auto env = environment_with({{"VELT_T_DROP", std::nullopt}, {"VELT_T_SET", "new"}});
  auto count = [&](const std::string& e) { return std::count(env.begin(), env.end(), e); };
  EXPECT_EQ(count("VELT_T_KEEP=1"), 1);
  EXPECT_EQ(count("VELT_T_DROP=1"), 0);
  EXPECT_EQ(count("VELT_T_SET=old"), 0);
  EXPECT_EQ(count("VELT_T_SET=new"), 1);
}

TEST(PlatformSpawn, SpawnAndExitStatus) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", "exit 7"};
  auto p = spawn(o);
  ASSERT_TRUE(p) << p.error().message;
  int raw = 0;
  ASSERT_EQ(::waitpid(p->pid, &raw, 0), p->pid);
  ExitStatus st{raw};
  EXPECT_TRUE(st.exited());
  EXPECT_FALSE(st.success());
  EXPECT_EQ(st.shell_code(), 7);
  EXPECT_FALSE(p->stdout_pipe.valid());
}

TEST(PlatformSpawn, SocketOnStandardInputCarriesBothWays) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // Reads a line from standard input and answers on the same descriptor.
  o.args = {"-c", "read line; echo \"got $line\" >&0"};
  o.stdin_mode = Stdio::socket();
  auto p = spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  ASSERT_TRUE(p->stdin_pipe.valid());
  ASSERT_EQ(::write(p->stdin_pipe.get(), "ping\n", 5), 5);
  // Read to the end (the child's end closes when it exits), each wait with a deadline.
  std::string answer;
  char buf[64];
  for (;;) {
    pollfd pf{p->stdin_pipe.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 10000), 1) << "no answer in time";
    const ssize_t n = ::read(p->stdin_pipe.get(), buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  EXPECT_EQ(answer, "got ping\n");
  int st = 0;
  ASSERT_EQ(::waitpid(p->pid, &st, 0), p->pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST(PlatformSpawn, GroupAndSessionOfTheChild) {
  struct Case {
    const char* name;
    bool new_process_group;
    bool new_session;
    bool own_group;
    bool own_session;
  } cases[] = {
      {"caller's group", false, false, false, false},
      {"new group", true, false, true, false},
      // A session leader leads its group too, whatever new_process_group says.
      {"new session", true, true, true, true},
      {"new session without a group asked for", false, true, true, true},
  };
  for (const Case& c : cases) {
    SpawnOptions o;
    o.program = "/bin/cat";  // stays alive until its standard input closes
    o.stdin_mode = Stdio::pipe();
    o.new_process_group = c.new_process_group;
    o.new_session = c.new_session;
    auto p = spawn(o);
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    // spawn() returns once the child has started the program, so both are set by now.
    const pid_t pgid = ::getpgid(p->pid);
    const pid_t sid = ::getsid(p->pid);
    EXPECT_EQ(pgid == p->pid, c.own_group) << c.name;
    EXPECT_EQ(pgid == ::getpgid(0), !c.own_group) << c.name;
    EXPECT_EQ(sid == p->pid, c.own_session) << c.name;
    EXPECT_EQ(sid == ::getsid(0), !c.own_session) << c.name;
    p->stdin_pipe.reset();
    int raw = 0;
    ASSERT_EQ(::waitpid(p->pid, &raw, 0), p->pid) << c.name;
    EXPECT_TRUE(ExitStatus{raw}.success()) << c.name;
  }
}

TEST(PlatformSpawn, NulBytesAreRefusedBeforeAnythingStarts) {
  test_files::TempDir dir("velt-spawn-nul");
  const std::string marker = (dir / "started").string();
  using namespace std::string_literals;
  struct Case {
    std::function<void(SpawnOptions&)> edit;
    std::string message;
  } cases[] = {
      {[](auto& o) { o.program = "/bin/sh\0/usr/bin/evil"s; }, "program holds a NUL byte"},
      {[](auto& o) { o.arg0 = "sh\0x"s; }, "argv[0] holds a NUL byte"},
      {[&](auto& o) { o.args[1] = "touch " + marker + "\0 rest"s; }, "argument 2 holds a NUL byte"},
      {[](auto& o) {
         o.env = std::vector<std::string>{"A=1", "HOME=/tmp\0/etc"s};
       },
       "environment entry HOME holds a NUL byte"},
      {[](auto& o) { o.env = std::vector<std::string>{"BAD\0NAME=1"s}; },
       "environment entry BAD holds a NUL byte"},
      {[](auto& o) { o.cwd = std::filesystem::path("/tmp\0/etc"s); },
       "working folder holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "touch " + marker};
    c.edit(o);
    auto p = spawn(o);
    ASSERT_FALSE(p) << c.message;
    EXPECT_TRUE(p.error().refused);
    EXPECT_EQ(p.error().os_error, EINVAL);
    EXPECT_EQ(p.error().message, c.message);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.message;
  }
  // The same options without the NUL byte do start.
  SpawnOptions ok;
  ok.program = "/bin/sh";
  ok.args = {"-c", "touch " + marker};
  auto p = spawn(ok);
  ASSERT_TRUE(p) << p.error().message;
  int raw = 0;
  ASSERT_EQ(::waitpid(p->pid, &raw, 0), p->pid);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace platform

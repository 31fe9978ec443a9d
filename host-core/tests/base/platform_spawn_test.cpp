#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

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

}  // namespace
}  // namespace platform

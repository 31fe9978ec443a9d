#include "tools/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/env.h"
#include "common/files.h"
#include "tools/terminal_shell_setting.h"

namespace fs = std::filesystem;

namespace {

using test_env::EnvGuard;

// Changes the current folder for the life of the guard.
class CwdGuard {
 public:
  explicit CwdGuard(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(old_); }

 private:
  fs::path old_;
};

void make_executable(const fs::path& p) {
  test_files::write(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

TEST(Shell, KnownIds) {
  for (const char* id : {"bash", "git-bash", "windows-pwsh", "windows-powershell", "cmd"})
    EXPECT_TRUE(tools::shell::is_known_shell_id(id)) << id;
  for (const char* id : {"Bash", "pwsh", "powershell", "", "zsh"})
    EXPECT_FALSE(tools::shell::is_known_shell_id(id)) << id;
}

TEST(Shell, CatalogConfiguredIds) {
  EnvGuard bash("QUOR_AGENT_BASH", nullptr);
  ASSERT_TRUE(tools::shell::find_bash().has_value());
  struct Case {
    std::optional<std::string> configured;
    const char* id;
    bool fallback;
  } cases[] = {{std::nullopt, "bash", false},
               {"zsh", "bash", false},
               {"BASH", "bash", false},
               {"cmd", "cmd", true},
               {"bash", "bash", false}};
  for (const auto& c : cases) {
    auto cat = tools::shell::catalog(c.configured);
    EXPECT_EQ(cat.configuredId, c.id);
    ASSERT_TRUE(cat.effective);
    EXPECT_EQ(cat.effective->id, "bash");
    EXPECT_EQ(cat.fallback, c.fallback);
    ASSERT_EQ(cat.choices.size(), 1u);
  }
  EXPECT_EQ(tools::shell::to_json(tools::shell::catalog(std::nullopt)).dump(),
            R"({"choices":[{"available":true,"dialect":"posix","id":"bash","isDefault":true,)"
            R"("label":"Bash"}],"configuredId":"bash","effective":{"available":true,)"
            R"("dialect":"posix","id":"bash","isDefault":true,"label":"Bash"},"fallback":false})");
}

TEST(Shell, ConfiguredBashThatIsNotExecutable) {
  test_files::TempDir tmp("velt-shell");
  const fs::path& dir = tmp.path();
  fs::path plain = dir / "notexec";
  std::ofstream(plain) << "#!/bin/sh\n";
  for (std::string p : {(dir / "missing").string(), dir.string(), plain.string()}) {
    EnvGuard bash("QUOR_AGENT_BASH", p.c_str());
    auto found = tools::shell::find_bash();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message,
              "QUOR_AGENT_BASH points to '" + p + "', which is not an executable file");
    auto cat = tools::shell::catalog("bash");
    EXPECT_FALSE(cat.effective);
    EXPECT_FALSE(cat.fallback);
    ASSERT_EQ(cat.choices.size(), 1u);
    EXPECT_FALSE(cat.choices[0].available);
  }
  fs::permissions(plain, fs::perms::owner_exec, fs::perm_options::add);
  EnvGuard bash("QUOR_AGENT_BASH", plain.c_str());
  EXPECT_EQ(tools::shell::find_bash().value(), plain.string());
}

TEST(Shell, ResolveOtherShells) {
  using tools::shell::Platform;
  EXPECT_EQ(tools::shell::resolve_shell_for_platform(Platform::Posix, "cmd").error().message,
            "command shell 'cmd' is not available on this platform");
  EXPECT_EQ(tools::shell::resolve_shell_for_platform(Platform::Posix, "sh").error().message,
            "unknown command shell id 'sh'");
  EXPECT_EQ(tools::shell::resolve_shell_for_platform(Platform::Windows, "bash").error().message,
            "command shell 'bash' is not available on Windows");
}

TEST(TerminalShell, Preference) {
  using terminal_shell_setting::invalid_terminal_shell_preference;
  const char* kAbs = "terminalShell must be system or an absolute path";
  const char* kInvalid = "terminalShell is invalid";
  struct Case {
    nlohmann::json value;
    std::optional<std::string> message;
  } cases[] = {
      {"system", std::nullopt},
      {"/bin/zsh", std::nullopt},
      {"C:\\Windows\\System32\\cmd.exe", std::nullopt},
      {"c:/tools/sh", std::nullopt},
      {"\\\\server\\share\\sh.exe", std::nullopt},
      {"zsh", kAbs},
      {"C:", kAbs},
      {"", kInvalid},
      {"/" + std::string(512, 'a'), kInvalid},
      {"/" + std::string(511, 'a'), std::nullopt},
      {"/bin/\tzsh", kInvalid},
      {"/bin/\x7f", kInvalid},
      {"/bin/\xc2\x85", kInvalid},
      {"/bin/\xc2\xa0", std::nullopt},
      {5, "terminalShell must be a string"},
      {nullptr, "terminalShell must be a string"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(invalid_terminal_shell_preference(c.value), c.message) << c.value.dump();
}

TEST(Shell, FindBashOrder) {
  using tools::shell::BashLookup;
  using tools::shell::find_bash_in;
  test_files::TempDir tmp("velt-bash");
  const fs::path fixed = tmp / "fixed/bash";
  const fs::path on_path = tmp / "onpath/bash";
  const fs::path relative = tmp / "rel/bash";
  make_executable(fixed);
  make_executable(on_path);
  make_executable(relative);
  const std::string kNone =
      "No usable command shell was found. Install or enable a supported shell and try again.";
  const std::string missing = (tmp / "missing/bash").string();
  const std::string path_var = "::" + (tmp / "nothing").string() + ":" + (tmp / "onpath/").string();

  struct Case {
    BashLookup lookup;
    std::string found;  // or the failure text
  };
  const std::vector<Case> cases = {
      // Only on PATH (empty entries skipped, a trailing '/' joined without doubling it).
      {{std::nullopt, {missing}, path_var}, on_path.string()},
      // A fixed location wins over PATH.
      {{std::nullopt, {missing, fixed.string()}, path_var}, fixed.string()},
      // The configured value is the only candidate when set, also when empty.
      {{on_path.string(), {fixed.string()}, path_var}, on_path.string()},
      {{"", {fixed.string()}, path_var},
       "QUOR_AGENT_BASH points to '', which is not an executable file"},
      {{std::nullopt, {}, std::nullopt}, kNone},
      // A relative PATH entry would search the host's current folder: skipped.
      {{std::nullopt, {}, "rel"}, kNone},
      {{std::nullopt, {}, "rel:" + (tmp / "onpath").string()}, on_path.string()},
  };
  CwdGuard cwd(tmp.path());  // where "rel" would be found
  for (const auto& c : cases) {
    auto r = find_bash_in(c.lookup);
    EXPECT_EQ(r ? *r : r.error().message, c.found) << c.lookup.path.value_or("-");
  }

  EnvGuard bash("QUOR_AGENT_BASH", on_path.c_str());
  EXPECT_EQ(tools::shell::find_bash().value(), on_path.string());
  auto lookup = tools::shell::bash_lookup_from_env();
  EXPECT_EQ(lookup.configured, on_path.string());
  EXPECT_EQ(lookup.fixed,
            (std::vector<std::string>{"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash",
                                      "/opt/homebrew/bin/bash"}));
  EXPECT_EQ(tools::shell::resolve_shell_for_platform(tools::shell::Platform::Posix, "bash")
                .value()
                .program,
            on_path.string());
  EXPECT_EQ(tools::shell::resolve_shell_for_platform(tools::shell::Platform::Windows, "git-bash")
                .value()
                .program,
            on_path.string());
}

TEST(Shell, Invocations) {
  using tools::shell::build_invocation_for_platform;
  using tools::shell::Platform;
  using tools::shell::ResolvedShell;
  auto posix = build_invocation_for_platform(Platform::Posix, "bash", {"/bin/bash"}, "echo hi");
  ASSERT_TRUE(posix.has_value());
  EXPECT_EQ(posix->program, "/bin/bash");
  EXPECT_EQ(posix->args, (std::vector<std::string>{"-lc", "--", "echo hi"}));

  const std::string with_nul("echo \0hi", 8);
  for (Platform p : {Platform::Posix, Platform::Windows}) {
    for (const char* id : {"bash", "cmd", "git-bash"}) {
      EXPECT_EQ(build_invocation_for_platform(p, id, {"sh"}, with_nul).error().message,
                "command contains an embedded NUL");
    }
  }
  EXPECT_EQ(build_invocation_for_platform(Platform::Posix, "cmd", {"sh"}, "x").error().message,
            "command shell 'cmd' is not available on this platform");
  EXPECT_EQ(build_invocation_for_platform(Platform::Windows, "bash", {"sh"}, "x").error().message,
            "command shell 'bash' is not available on Windows");

  auto git = build_invocation_for_platform(Platform::Windows, "git-bash", {"C:/bash.exe"}, "ls");
  EXPECT_EQ(git.value().args,
            (std::vector<std::string>{"--noprofile", "--norc", "-c", "--", "ls"}));
  auto cmd = build_invocation_for_platform(Platform::Windows, "cmd", {"cmd.exe"}, "dir");
  EXPECT_EQ(cmd.value().args,
            (std::vector<std::string>{"/D", "/Q", "/V:OFF", "/S", "/C", "chcp 65001>nul && dir"}));
  for (const char* id : {"windows-pwsh", "windows-powershell"}) {
    auto ps = build_invocation_for_platform(Platform::Windows, id, {"pwsh.exe"}, "Get-Item .");
    ASSERT_TRUE(ps.has_value());
    ASSERT_EQ(ps->args.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(ps->args.begin(), ps->args.begin() + 8),
              (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-InputFormat",
                                        "Text", "-OutputFormat", "Text", "-Command"}));
    const std::string& w = ps->args[8];
    EXPECT_TRUE(w.starts_with("$OutputEncoding = New-Object System.Text.UTF8Encoding($false); "))
        << w;
    EXPECT_NE(w.find("$script:tarnPowerShellError = $false; & { Get-Item . } 2>&1 | "),
              std::string::npos);
    EXPECT_TRUE(
        w.ends_with("if ($script:tarnPowerShellError) { exit 1 }; exit $tarnNativeExitCode"));
  }

  // cmd: 6 arguments + 14 (the five switches) + 18 (the prefix) + command + program.
  const std::string too_long_text =
      "command line is too long for Windows (32768 UTF-16 code units; maximum is 32767)";
  EXPECT_TRUE(
      build_invocation_for_platform(Platform::Windows, "cmd", {"p"}, std::string(32728, 'a'))
          .has_value());
  EXPECT_EQ(build_invocation_for_platform(Platform::Windows, "cmd", {"p"}, std::string(32729, 'a'))
                .error()
                .message,
            too_long_text);
  // Characters outside the Basic Multilingual Plane count two units; the program counts too,
  // with a bad byte as one replacement character.
  std::string faces;
  for (int i = 0; i < 16364; ++i) faces += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(build_invocation_for_platform(Platform::Windows, "cmd", {"\xff"}, faces).has_value());
  EXPECT_EQ(
      build_invocation_for_platform(Platform::Windows, "cmd", {"\xff\xff"}, faces).error().message,
      too_long_text);
  const std::string long_command(32740, 'a');
  EXPECT_FALSE(build_invocation_for_platform(Platform::Windows, "cmd", {""}, long_command));
  EXPECT_TRUE(build_invocation_for_platform(Platform::Posix, "bash", {"/bin/bash"}, long_command));
}

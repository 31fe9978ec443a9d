#include "tools/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/files.h"
#include "tools/terminal_shell_setting.h"

namespace fs = std::filesystem;

namespace {

// Sets or clears an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  struct Case { std::optional<std::string> configured; const char* id; bool fallback; } cases[] = {
      {std::nullopt, "bash", false}, {"zsh", "bash", false}, {"BASH", "bash", false},
      {"cmd", "cmd", true}, {"bash", "bash", false}};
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
  struct Case { nlohmann::json value; std::optional<std::string> message; } cases[] = {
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

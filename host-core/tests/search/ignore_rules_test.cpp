#include "tools/ignore/ignore_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "search/search_fixture.h"
#include "tools/ignore/git_config.h"

namespace fs = std::filesystem;
namespace rules = tools::ignore_rules;
using search_fixture::EnvGuard;

namespace {

TEST(IgnoreRules, SensitiveNamesAndPaths) {
  struct Case {
    std::string path;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      // Names, compared after folding ASCII capitals.
      {".env", true},
      {".ENV", true},
      {"ID_RSA", true},
      {"id_ed25519", true},
      {"Server.PEM", true},
      {"a.key", true},
      {"x.p12", true},
      {"x.pfx", true},
      {"credentials.json", true},
      {".Env.Local", true},
      {".env.", true},
      {".env.production", true},
      {".env.example", false},
      {".ENV.Sample", false},
      {".env.template", false},
      {".envrc", false},
      {"id_rsa.pub", false},
      {"id_ed25519.pub", false},
      {".pem", false},
      {".key", false},
      {"credentials.json.bak", false},
      {"", false},
      // The other standard private-key and clear-text credential files.
      {"id_ecdsa", true},
      {"ID_DSA", true},
      {".netrc", true},
      {".PGPASS", true},
      {"id_ecdsa.pub", false},
      {".netrc.bak", false},
      // Paths: the last component, or a git object store anywhere.
      {"repo/sub/.env", true},
      {"/home/u/.ssh/id_ecdsa", true},
      {"repo/.git/objects/ab/cdef", true},
      {"repo/.git/objects", true},
      {".git/objects", true},
      {"/w/.git/objects/", true},
      {"repo/.git/objectsX/a", false},
      {"repo/.GIT/objects/a", false},
      {"repo/git/objects/a", false},
      {"repo/.git/refs/heads/main", false},
      {"repo/objects/.git", false},
      {"repo/.env/", false},  // a trailing separator: no last name to test
      {"dir/\xff.pem", false},  // the last component is not valid UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rules::is_sensitive_path(fs::path(c.path)), c.sensitive) << c.path;
    if (c.path.find('/') == std::string::npos) {
      EXPECT_EQ(rules::is_sensitive_file_name(c.path), c.sensitive) << c.path;
    }
  }
}

TEST(IgnoreRules, DefaultIgnoredFolderNames) {
  const std::vector<std::string_view> expected = {
      "node_modules", "dist",     "build",       ".target",       "target",
      ".venv",        "venv",     "__pycache__", ".pytest_cache", ".mypy_cache",
      "coverage",     ".turbo",   ".next",       ".cache",        ".git"};
  for (auto name : expected) EXPECT_TRUE(rules::is_default_ignored_dir_name(name)) << name;
  EXPECT_EQ(rules::default_ignored_dir_names(), expected);
  for (auto name : {"Node_Modules", "objects", "node_modules/", "", "src"}) {
    EXPECT_FALSE(rules::is_default_ignored_dir_name(name)) << name;
  }
}

TEST(IgnoreRules, WorkspaceIgnoreFilePrefersVeltignoreWhenItIsARegularFile) {
  test_files::TempDir tmp("velt-ign");
  const fs::path w = tmp.path();
  EXPECT_FALSE(rules::workspace_ignore_file(w));
  test_files::write(w / ".quor-agentignore", "x\n");
  EXPECT_EQ(rules::workspace_ignore_file(w), w / ".quor-agentignore");
  fs::create_directories(w / ".veltignore");  // a folder does not count
  EXPECT_EQ(rules::workspace_ignore_file(w), w / ".quor-agentignore");
  fs::remove(w / ".veltignore");
  test_files::write(w / "real", "y\n");
  fs::create_symlink(w / "real", w / ".veltignore");  // a link to a regular file counts
  EXPECT_EQ(rules::workspace_ignore_file(w), w / ".veltignore");
}

TEST(IgnoreRules, UserWideIgnoreFileFollowsTheDataRootVariable) {
  test_files::TempDir tmp("velt-ign");
  const fs::path home = tmp / "home";
  const fs::path data = tmp / "data";
  test_files::write(home / ".velt" / "ignore", "a\n");
  test_files::write(data / "ignore", "b\n");
  EnvGuard h("HOME", home.c_str());
  {
    EnvGuard d("QUOR_AGENT_DATA_DIR", nullptr);
    EXPECT_EQ(rules::user_global_ignore_file(), home / ".velt" / "ignore");
  }
  {
    EnvGuard d("QUOR_AGENT_DATA_DIR", data.c_str());
    EXPECT_EQ(rules::user_global_ignore_file(), data / "ignore");
  }
  {
    // Set but empty: the current folder is the data root.
    EnvGuard d("QUOR_AGENT_DATA_DIR", "");
    const fs::path old = fs::current_path();
    fs::current_path(data);
    EXPECT_EQ(rules::user_global_ignore_file(), fs::path("ignore"));
    fs::current_path(tmp.path());
    EXPECT_FALSE(rules::user_global_ignore_file());
    fs::current_path(old);
  }
}

TEST(IgnoreRules, RgArgumentsInBothModes) {
  test_files::TempDir tmp("velt-ign");
  const fs::path w = tmp / "w";
  const fs::path data = tmp / "data";
  fs::create_directories(w);
  EnvGuard d("QUOR_AGENT_DATA_DIR", data.c_str());

  const std::vector<std::string> head = {
      "--glob", "!id_rsa", "--glob", "!id_ed25519", "--glob", "!credentials.json",
      "--glob", "!.env",   "--glob", "!*.pem",      "--glob", "!*.key",
      "--glob", "!*.p12",  "--glob", "!*.pfx",      "--glob", "!.git/objects"};
  std::vector<std::string> normal = head;
  for (auto name : rules::default_ignored_dir_names()) {
    normal.push_back("--glob");
    normal.push_back("!" + std::string(name));
  }
  for (auto g : {"!.DS_Store", "!*.log"}) {
    normal.push_back("--glob");
    normal.push_back(g);
  }
  EXPECT_EQ(rules::rg_args(w, true), head);
  EXPECT_EQ(rules::rg_args(w, false), normal);

  test_files::write(w / ".veltignore", "a\n");
  test_files::write(data / "ignore", "b\n");
  EXPECT_EQ(rules::rg_args(w, true), head);  // never an ignore file in explicit mode
  auto with_files = normal;
  for (const auto& f : {w / ".veltignore", data / "ignore"}) {
    with_files.push_back("--ignore-file");
    with_files.push_back(f.string());
  }
  EXPECT_EQ(rules::rg_args(w, false), with_files);
}

TEST(IgnoreRules, DeniedError) {
  auto e = rules::denied_error("./keys/ID_RSA");
  EXPECT_EQ(e.code, "WORKSPACE_PATH_DENIED");
  EXPECT_EQ(e.message,
            "./keys/ID_RSA is blocked by the workspace security denylist (private keys, .env "
            "files, and credential bundles are never exposed to tools)");
  EXPECT_EQ(e.extra, nlohmann::json::object());
}

TEST(IgnoreRules, GitConfigExcludesFile) {
  using tools::ignore::core_excludes_file;
  EXPECT_EQ(core_excludes_file("[core]\n\texcludesFile = ~/.gitignore_global\n"),
            "~/.gitignore_global");
  EXPECT_EQ(core_excludes_file("[user]\nexcludesfile = /x\n[CORE]\nExcludesFile=\"/y z\"\n"),
            "/y z");
  EXPECT_EQ(core_excludes_file("[core \"sub\"]\nexcludesfile = /x\n"), std::nullopt);
  EXPECT_EQ(core_excludes_file("# excludesfile = /x\n"), std::nullopt);

  // The value as git reads it.
  const std::pair<std::string_view, std::optional<std::string>> hooks[] = {
      {"[core]\n\thooksPath = .husky\n", ".husky"},
      {"[core]\nhooksPath = .husky ; set by husky\n", ".husky"},
      {"[core]\nhooksPath = .husky# no space\n", ".husky"},
      {"[core]\nhooksPath = \"my hooks\" # quoted\n", "my hooks"},
      {"[core]\nhooksPath = \"a;b#c \"\n", "a;b#c "},
      {"[core]\nhooksPath = a\\\"b\\\\c\r\n", "a\"b\\c"},
      {"[core]\nhooksPath = first\n[user]\nname = x\n[core]\nhookspath = last\n", "last"},
      {"[core]\nhooksPath =\n", ""},
      {"[core \"x\"]\nhooksPath = sub\n", std::nullopt},
      {"[core]\n; hooksPath = commented\n", std::nullopt},
      {std::string_view("[core]\nhooksPath = .hus\0ky\n", 27), ".hus"},
  };
  for (const auto& [config, want] : hooks)
    EXPECT_EQ(tools::ignore::core_value(config, "hooksPath"), want) << config;

  test_files::TempDir tmp("velt-ign");
  EnvGuard h("HOME", tmp.path().c_str());
  EnvGuard x("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(tools::ignore::global_excludes_file(), tmp / ".config" / "git" / "ignore");
  {
    EnvGuard x2("XDG_CONFIG_HOME", (tmp / "xdg").c_str());
    EXPECT_EQ(tools::ignore::global_excludes_file(), tmp / "xdg" / "git" / "ignore");
  }
  test_files::write(tmp / ".gitconfig", "[core]\n  excludesfile = ~/my-excludes\n");
  EXPECT_EQ(tools::ignore::global_excludes_file(), tmp / "my-excludes");
}

}  // namespace

// The file tools' confinement by the shell sandbox's rules: which reads and writes a level
// confines and why, the paths a call touches (links resolved, an Edit's MV destinations), and the
// tools themselves: a confined path refused unless allowed for the call, and searches that leave
// the denied paths out and say so.
#include "tools/confinement/confinement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_tool.h"
#include "tools/read_tool.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/write_tool.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::confinement::Access;
using tools::confinement::CallConfinement;
using tools::confinement::Finding;
using tools::confinement::Policy;

// A home with credential stores, a git workspace whose hooks live in .husky, a data root with the
// session's scratch folder, a denied folder and a writable root holding the global agents folder:
// there the commands could write it wherever the temporary folder lies, where a home's .agents
// would be writable only with the home beneath /tmp.
struct Place {
  test_files::TempDir dir{"velt-confine"};
  fs::path base = fs::canonical(dir.path());
  fs::path home = base / "home";
  fs::path ws = base / "ws";
  fs::path data = home / ".velt";
  fs::path scratch = data / "scratch" / "s1";
  fs::path denied = base / "denied";
  fs::path extra = base / "extra";
  fs::path agents = extra / "agents";
  test_env::EnvGuard home_env{"HOME", home.string()};
  test_env::EnvGuard agents_env{"QUOR_AGENT_AGENTS_DIR", agents.string()};

  Place() {
    for (const fs::path& d : {home / ".aws", home / ".ssh", agents / "servers",
                              ws / ".git" / "hooks", ws / ".husky", ws / ".agents" / "skills",
                              ws / "src", scratch, data / "scratch" / "s2", denied, extra})
      fs::create_directories(d);
    test_files::write(home / ".aws" / "credentials", "AWS-SECRET needle\n");
    test_files::write(home / ".bashrc", "# rc\n");
    test_files::write(home / "notes.txt", "needle in notes\n");
    test_files::write(ws / ".git" / "config", "[core]\n\thooksPath = .husky\n");
    test_files::write(ws / "src" / "a.txt", "needle\n");
    test_files::write(data / "tarn.sqlite", "DATABASE needle\n");
    test_files::write(scratch / "s.txt", "needle scratch\n");
    test_files::write(denied / "d.txt", "needle denied\n");
    fs::create_symlink(home / ".aws" / "credentials", ws / "creds");
  }

  Policy policy(const std::string& level) const {
    tools::SandboxSetting setting;
    setting.denied_paths = {denied.string()};
    setting.writable_roots = {extra.string()};
    auto p = Policy::build(level, setting, {ws, scratch, data});
    EXPECT_TRUE(p.has_value()) << p.error().message;
    return p ? *p : Policy();
  }
};

TEST(Confinement, LevelsDenyReadsAndProtectWrites) {
  Place f;
  struct Case {
    const char* level;
    Access access;
    fs::path path;
    const char* kind;  // empty: allowed
  };
  const Access R = Access::kRead, W = Access::kWrite;
  const std::vector<Case> cases = {
      {"workspace-write", R, f.ws / "src" / "a.txt", ""},
      {"workspace-write", R, f.ws / ".git" / "config", ""},
      {"workspace-write", R, f.home / ".bashrc", ""},
      {"workspace-write", R, f.data / "tarn.sqlite", "data-root"},
      {"workspace-write", R, f.data / "scratch" / "s2" / "x", "data-root"},
      {"workspace-write", R, f.scratch / "s.txt", ""},
      {"workspace-write", R, f.home / ".aws" / "credentials", "credential-store"},
      {"workspace-write", R, f.home / ".ssh", "credential-store"},
      {"workspace-write", R, f.home / ".kube" / "config", "credential-store"},  // absent
      {"workspace-write", R, f.denied / "d.txt", "denied-path"},
      {"workspace-write", W, f.ws / "src" / "b.txt", ""},
      {"workspace-write", W, f.ws / ".git" / "config", "git"},
      {"workspace-write", W, f.ws / ".git" / "hooks" / "pre-commit", "git"},
      {"workspace-write", W, f.ws / ".husky" / "pre-commit", "git"},
      {"workspace-write", W, f.ws / ".agents" / "skills" / "s" / "SKILL.md", "agents"},
      {"workspace-write", W, f.agents / "servers" / "x.json", "agents"},
      {"workspace-write", W, f.home / ".bashrc", "outside-writable"},
      {"workspace-write", W, "/tmp/velt-confine-x", "outside-writable"},
      {"workspace-write", W, f.extra / "x", ""},
      {"workspace-write", W, f.scratch / "x", ""},
      {"workspace-write", W, f.data / "x", "data-root"},
      {"workspace-write", W, f.home / ".aws" / "credentials", "credential-store"},
      {"workspace-write", W, f.denied / "x", "denied-path"},
      {"read-only", W, f.ws / "src" / "b.txt", "outside-writable"},
      {"read-only", W, f.extra / "x", "outside-writable"},
      {"read-only", W, f.scratch / "x", ""},
      {"read-only", R, f.home / ".aws" / "credentials", "credential-store"},
      {"read-only", R, f.ws / "src" / "a.txt", ""},
      {"off", R, f.home / ".aws" / "credentials", ""},
      {"off", W, f.ws / ".git" / "config", ""},
      {"off", W, f.home / ".bashrc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.level) + (c.access == R ? " read " : " write ") + c.path.string());
    const Policy p = f.policy(c.level);
    auto found = p.check(c.access, c.path.string());
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(found) << found->kind;
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->kind, c.kind);
      EXPECT_EQ(found->path, c.path.string());
    }
  }
}

// While the stored setting cannot be used, what it may have denied or kept read-only is unknown:
// the workspace is read and the scratch folder written as before, everything else is asked.
TEST(Confinement, AnUnusableSettingConfinesAllButTheWorkspaceAndScratch) {
  Place f;
  auto p = Policy::uncertain({f.ws, f.scratch, f.data});
  ASSERT_TRUE(p) << p.error().message;
  struct Case {
    Access access;
    fs::path path;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {Access::kRead, f.ws / "src" / "a.txt", ""},
      {Access::kRead, f.scratch / "s.txt", ""},
      {Access::kRead, f.home / "notes.txt", "setting-unusable"},
      {Access::kRead, f.denied / "d.txt", "setting-unusable"},
      {Access::kRead, f.home / ".aws" / "credentials", "credential-store"},
      {Access::kWrite, f.scratch / "x", ""},
      {Access::kWrite, f.ws / "src" / "a.txt", "setting-unusable"},
      {Access::kWrite, f.ws / ".git" / "config", "git"},
      {Access::kWrite, f.data / "x", "data-root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto found = p->check(c.access, c.path.string());
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(found) << found->kind;
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->kind, c.kind);
    }
  }
  EXPECT_EQ(tools::confinement::reason({"/h/x", Access::kWrite, "setting-unusable"}, "x"),
            "Writes /h/x while the stored shellSandbox setting cannot be used");
}

// The paths a call names, as the tools will reach them: relative to the workspace, through
// links, the search root of a search (the workspace when none), an Edit's MV destination.
TEST(Confinement, CallsFindWhatTheyTouch) {
  Place f;
  const Policy p = f.policy("workspace-write");
  struct Case {
    const char* tool;
    json args;
    std::vector<Finding> expected;
  };
  const std::string creds = (f.home / ".aws" / "credentials").string();
  const std::vector<Case> cases = {
      {"Read", {{"path", "src/a.txt"}}, {}},
      {"Read", {{"path", "creds"}}, {{creds, Access::kRead, "credential-store"}}},
      {"Read", {{"path", creds}}, {{creds, Access::kRead, "credential-store"}}},
      {"Write",
       {{"path", ".git/config"}, {"content", "x"}},
       {{(f.ws / ".git/config").string(), Access::kWrite, "git"}}},
      {"Write",
       {{"path", "src/../.git/hooks/post-checkout"}, {"content", "x"}},
       {{(f.ws / ".git/hooks/post-checkout").string(), Access::kWrite, "git"}}},
      {"Edit",
       {{"path", "src/a.txt"}, {"tag", "AAAA"}, {"ops", "MV .agents/skills/x.md\n"}},
       {{(f.ws / ".agents/skills/x.md").string(), Access::kWrite, "agents"}}},
      {"Edit",
       {{"path", "creds"}, {"old_string", "a"}, {"new_string", "b"}},
       {{creds, Access::kWrite, "credential-store"}}},
      {"Glob", {{"pattern", "*"}}, {}},
      {"Glob",
       {{"path", (f.home / ".ssh").string()}},
       {{(f.home / ".ssh").string(), Access::kRead, "credential-store"}}},
      {"Grep", {{"pattern", "x"}, {"path", f.home.string()}}, {}},
      {"Grep",
       {{"pattern", "x"}, {"path", (f.data / "tarn.sqlite").string()}},
       {{(f.data / "tarn.sqlite").string(), Access::kRead, "data-root"}}},
      {"Bash", {{"command", "cat " + creds}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    EXPECT_EQ(tools::confinement::find_in_call(p, c.tool, c.args, f.ws), c.expected);
  }
  // Nothing at "off".
  EXPECT_TRUE(tools::confinement::find_in_call(Policy(), "Read", {{"path", creds}}, f.ws).empty());
}

TEST(Confinement, RequestFieldAndReasonSayWhy) {
  Finding git{"/w/.git/config", Access::kWrite, "git"};
  EXPECT_EQ(tools::confinement::to_json(git),
            (json{{"access", "write"}, {"kind", "git"}, {"path", "/w/.git/config"}}));
  EXPECT_EQ(tools::confinement::reason(git, "workspace-write"),
            "Writes a path the sandbox protects: /w/.git/config (git reads it to decide what to "
            "run)");
  EXPECT_EQ(tools::confinement::reason({"/h/.bashrc", Access::kWrite, "outside-writable"},
                                       "workspace-write"),
            "Writes outside the folders the sandbox lets commands write (workspace-write): "
            "/h/.bashrc");
  EXPECT_EQ(tools::confinement::reason({"/h/.aws", Access::kRead, "credential-store"}, "read-only"),
            "Reads a path the sandbox denies: /h/.aws (a credential store)");
}

// The tools refuse a confined path the user did not allow for the call, and reach the one they
// did; a search leaves the denied paths beneath its root out, says which, and reads none of them
// through a link.
TEST(Confinement, ToolsRefuseOrLeaveOutWhatIsConfined) {
  Place f;
  CallConfinement confined{std::make_shared<const Policy>(f.policy("workspace-write")), {}};
  const std::string creds = (f.home / ".aws" / "credentials").string();

  auto read = tools::tool_read(f.ws, f.scratch, {{"path", creds}}, true, std::nullopt, &confined);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "SANDBOX_DENIED");
  EXPECT_NE(read.error().message.find(creds), std::string::npos) << read.error().message;
  auto written = tools::tool_write(f.ws, f.scratch, {{"path", ".git/config"}, {"content", "x"}},
                                   false, std::nullopt, &confined);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "SANDBOX_DENIED");
  EXPECT_EQ(test_files::read(f.ws / ".git" / "config"), "[core]\n\thooksPath = .husky\n");

  CallConfinement allowed = confined;
  allowed.allowed = {creds, (f.ws / ".git" / "config").string()};
  EXPECT_TRUE(tools::tool_read(f.ws, f.scratch, {{"path", creds}}, true, std::nullopt, &allowed));
  EXPECT_TRUE(tools::tool_write(f.ws, f.scratch, {{"path", ".git/config"}, {"content", "x"}}, false,
                                std::nullopt, &allowed));
  EXPECT_EQ(test_files::read(f.ws / ".git" / "config"), "x");

  // The home folder holds the credential stores and the data root.
  const std::vector<std::string> left_out = {"~/.velt", "~/.ssh", "~/.aws"};
  auto shown = [&](const json& list) {
    std::vector<std::string> out;
    for (const json& p : list) {
      std::string s = p.get<std::string>();
      if (s.starts_with(f.home.string())) s = "~" + s.substr(f.home.string().size());
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::string> expected_out = left_out;
  std::sort(expected_out.begin(), expected_out.end());
  auto glob = tools::tool_glob(f.ws, f.scratch, {{"path", f.home.string()}}, true, &confined);
  ASSERT_TRUE(glob) << glob.error().message;
  EXPECT_EQ(shown((*glob)["leftOut"]), expected_out) << glob->dump();
  for (const json& m : (*glob)["matches"]) {
    const std::string path = m.get<std::string>();
    EXPECT_EQ(path.find("/.aws/"), std::string::npos) << path;
    EXPECT_EQ(path.find("/.velt/"), std::string::npos) << path;
  }
  EXPECT_NE(glob->dump().find("notes.txt"), std::string::npos) << glob->dump();

  fs::create_symlink(f.home / ".aws" / "credentials", f.home / "creds-link");
  for (const char* mode : {"content", "filesWithMatches"}) {
    SCOPED_TRACE(mode);
    auto grep = tools::tool_grep(
        f.ws, f.scratch, {{"pattern", "needle"}, {"path", f.home.string()}, {"outputMode", mode}},
        true, std::nullopt, {}, &confined);
    ASSERT_TRUE(grep) << grep.error().message;
    const std::string text = grep->dump();
    EXPECT_EQ(shown((*grep)["leftOut"]), expected_out) << text;
    EXPECT_NE(text.find("notes.txt"), std::string::npos) << text;
    EXPECT_EQ(text.find("AWS-SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("credentials"), std::string::npos) << text;
    EXPECT_EQ(text.find("creds-link"), std::string::npos) << text;
    EXPECT_EQ(text.find("tarn.sqlite"), std::string::npos) << text;
  }
  // Without confinement (level off) the same search finds what is there, as before.
  auto open =
      tools::tool_grep(f.ws, f.scratch, {{"pattern", "AWS-SECRET"}, {"path", f.home.string()}},
                       true, std::nullopt, {}, nullptr);
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->contains("leftOut"));
  EXPECT_NE(open->dump().find("AWS-SECRET"), std::string::npos) << open->dump();

  // A search rooted in a denied folder is refused as a read of it.
  auto inside =
      tools::tool_glob(f.ws, f.scratch, {{"path", (f.home / ".ssh").string()}}, true, &confined);
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().code, "SANDBOX_DENIED");
}

}  // namespace

// The table of protected names as the documentation shows it: docs/sandbox.md's first section
// holds exactly the table that the sandbox and the file tools read, line for line.
#include "tools/confinement/protected_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/env.h"
#include "common/files.h"
#include "tools/confinement/confinement.h"
#include "tools/confinement/sandbox_policy.h"

namespace {

namespace fs = std::filesystem;

std::string where(const tools::ProtectedName& n) {
  switch (n.place) {
    case tools::Place::kRoot:
      return "the workspace; each repository's working tree where it exists";
    case tools::Place::kWorkspace:
      return "the workspace";
    case tools::Place::kHome:
      return "the home folder";
    case tools::Place::kPathFolder:
      return "the home folder";
    case tools::Place::kFound:
      break;
  }
  return "found by the host";
}

std::string mechanism(const tools::ProtectedName& n) {
  if (tools::hidden_name(n)) return "hidden";
  if (n.place == tools::Place::kFound) return "read-only; made empty first or reported (below)";
  if (n.place != tools::Place::kWorkspace && tools::names_folder(n))
    return "read-only; made empty first when absent";
  return "read-only; reported when made";
}

// The table as docs/sandbox.md must show it (the same words as the page's prose).
std::string rendered() {
  std::ostringstream out;
  out << "| name | where | obeyed by | mechanism | the file tools |\n";
  out << "|---|---|---|---|---|\n";
  for (const tools::ProtectedName& n : tools::kProtectedNames) {
    const bool plain_name = n.place != tools::Place::kFound && n.place != tools::Place::kPathFolder;
    out << "| " << (plain_name ? "`" + std::string(n.name) + "`" : std::string(n.name)) << " | "
        << where(n) << " | " << n.obeyed_by << " | " << mechanism(n) << " | "
        << (tools::hidden_name(n) ? "ask before a read or a write" : "ask before a write")
        << " (`" << n.kind << "`) |\n";
  }
  return out.str();
}

// The table of the section "## What the sandbox protects": its lines that start with "|".
std::string documented() {
  std::ifstream in(std::string(VELT_TEST_SOURCE_DIR) + "/../../docs/sandbox.md");
  std::string line, out;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) inside = line == "## What the sandbox protects";
    if (inside && line.starts_with("|")) out += line + "\n";
  }
  return out;
}

TEST(ProtectedNames, TheDocumentationShowsTheTable) {
  EXPECT_EQ(documented(), rendered())
      << "docs/sandbox.md's section \"What the sandbox protects\" must hold this table:\n"
      << rendered();
}

TEST(ProtectedNames, EachNameOnce) {
  const auto& names = tools::kProtectedNames;
  for (size_t i = 0; i < std::size(names); ++i)
    for (size_t j = i + 1; j < std::size(names); ++j)
      EXPECT_FALSE(names[i].name == names[j].name && names[i].place == names[j].place)
          << names[i].name;
}

// The home folder opened as the workspace, a repository with a nested one; the host's PATH
// holding a folder of the home folder. What the table names is read-only to the shell and asked
// by the file tools, each with its kind; absent folders are made empty for a call that runs, an
// absent file is listed (so that its making is reported); the rest stays writable.
struct HomeWorkspace {
  test_files::TempDir dir{"velt-protected"};
  fs::path home = fs::canonical(dir.path()) / "home";
  fs::path data = fs::canonical(dir.path()) / "data";
  test_env::EnvGuard home_env{"HOME", home.string()};
  test_env::EnvGuard path_env{"PATH", (home / "tools" / "bin").string() + ":/usr/bin:/bin"};
  test_env::EnvGuard xdg_env{"XDG_CONFIG_HOME", nullptr};

  HomeWorkspace() {
    for (const fs::path& d : {home / ".git" / "hooks", home / "proj" / ".git" / "hooks",
                              home / "proj" / ".vscode", home / ".vscode", home / "tools" / "bin",
                              data})
      fs::create_directories(d);
    test_files::write(home / ".git" / "config", "[core]\n");
    test_files::write(home / "proj" / ".git" / "config", "[core]\n");
    test_files::write(home / ".bashrc", "# rc\n");
    test_files::write(home / ".gitmodules", "");
    test_files::write(home / "AGENTS.md", "# project\n");
  }
};

TEST(ProtectedNames, TheHomeFolderAsTheWorkspace) {
  HomeWorkspace f;
  const fs::path& h = f.home;
  tools::SandboxPlace place{h, std::nullopt, f.data};
  auto policy = tools::confinement::Policy::build("workspace-write", {}, place);
  ASSERT_TRUE(policy) << policy.error().message;
  struct Case {
    fs::path path;
    const char* kind;  // empty: writable
  };
  const Case cases[] = {
      {h / ".bashrc", "startup"},
      {h / ".zshrc", "startup"},  // absent
      {h / ".config" / "autostart" / "x.desktop", "startup"},
      {h / ".config" / "systemd" / "user" / "x.service", "startup"},
      {h / ".local" / "share" / "direnv" / "allow" / "x", "startup"},
      {h / ".local" / "bin" / "ls", "startup"},
      {h / "tools" / "bin" / "ls", "startup"},
      {h / ".gitconfig", "git"},
      {h / ".config" / "git" / "config", "git"},
      {h / ".gitmodules", "git"},
      {h / ".vscode" / "tasks.json", "editor"},
      {h / ".idea" / "workspace.xml", "editor"},
      {h / "proj" / ".vscode" / "settings.json", "editor"},
      {h / ".pre-commit-config.yaml", "hook-manager"},
      {h / ".tarn" / "agent" / "AGENTS.md", "agents"},
      {h / ".git" / "config", "git"},
      {h / "AGENTS.md", ""},
      {h / "notes.txt", ""},
      {h / "tools" / "notes.txt", ""},
      {h / "proj" / "src.c", ""},
      {h / "proj" / ".idea" / "x", ""},  // absent in a nested repository: left to the workspace's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto found = policy->check(tools::confinement::Access::kWrite, c.path.string());
    if (std::string(c.kind).empty()) {
      EXPECT_FALSE(found) << found->kind;
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->kind, c.kind);
    }
  }

  // A sandbox a command runs in: absent folders made empty, absent files only listed.
  place.make_empty_paths = true;
  auto sb = tools::build_runner_sandbox("workspace-write", {}, place);
  ASSERT_TRUE(sb) << sb.error().message;
  auto read_only = [&sb](const fs::path& p) {
    return std::find(sb->read_only.begin(), sb->read_only.end(), p.string()) != sb->read_only.end();
  };
  for (const fs::path& made : {h / ".idea", h / ".config" / "autostart", h / ".local" / "bin",
                               h / ".config" / "fish", h / ".tarn" / "agent"}) {
    EXPECT_TRUE(fs::is_directory(made)) << made;
    EXPECT_TRUE(fs::is_empty(made)) << made;
    EXPECT_TRUE(read_only(made)) << made;
  }
  for (const fs::path& absent : {h / ".zshrc", h / ".bash_profile", h / ".gitconfig"}) {
    EXPECT_FALSE(fs::exists(absent)) << absent;
    EXPECT_TRUE(read_only(absent)) << absent;
  }
  EXPECT_FALSE(fs::exists(h / "proj" / ".idea"));
  EXPECT_TRUE(read_only(h / "proj" / ".vscode"));
  EXPECT_FALSE(read_only(h / "AGENTS.md"));
}

// A project in the home folder: the home folder's names are not writable anyway, and nothing is
// made there; the project's own editor folders are.
TEST(ProtectedNames, AProjectInTheHomeFolderMakesNothingAboveIt) {
  HomeWorkspace f;
  tools::SandboxPlace place{f.home / "proj", std::nullopt, f.data, true};
  auto sb = tools::build_runner_sandbox("workspace-write", {}, place);
  ASSERT_TRUE(sb) << sb.error().message;
  EXPECT_TRUE(fs::is_directory(f.home / "proj" / ".idea"));
  EXPECT_FALSE(fs::exists(f.home / ".idea"));
  EXPECT_FALSE(fs::exists(f.home / ".config"));
  EXPECT_FALSE(fs::exists(f.home / ".local"));
  EXPECT_FALSE(fs::exists(f.home / ".tarn"));
  // And the file tools ask for a write there as one outside the writable folders.
  auto policy = tools::confinement::Policy::build("workspace-write", {}, place);
  ASSERT_TRUE(policy) << policy.error().message;
  auto found = policy->check(tools::confinement::Access::kWrite, (f.home / ".bashrc").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->kind, "outside-writable");
}

}  // namespace

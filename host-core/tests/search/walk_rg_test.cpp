// The whole walker (ignore files, default rules, sensitive files, links) against the system
// search program run with the same rules: both must list the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "search/search_fixture.h"
#include "tools/glob/glob_tool.h"
#include "tools/ignore/ignore_rules.h"

namespace fs = std::filesystem;
using search_fixture::EnvGuard;

namespace {

struct RgTree {
  test_files::TempDir tmp{"velt-rg"};
  fs::path base = fs::canonical(tmp.path());
  fs::path outer = base / "outer";
  fs::path w = outer / "w";
  search_fixture::IsolatedHome home{base / "home"};
  EnvGuard data{"QUOR_AGENT_DATA_DIR", (base / "data").c_str()};

  RgTree() {
    search_fixture::make_tree(
        w, {"src/a.c",         "src/b.h",          "src/x/deep.c",      "src/app.log",
            "src/.log",        "src/app.LOG",      ".DS_Store",         "src/.DS_Store",
            ".github/workflows/ci.yml",            ".env",              ".env.local",
            ".env.example",    "keys/id_rsa",      "keys/ID_ECDSA",     "keys/server.pem",
            "keys/.netrc",     "node_modules/pkg/index.js",             "dist/out.js",
            "src/build/gen.c", ".cache/c.bin",     "Node_Modules/kept.js",
            "gen.tmp",         "docs/generated/g.md",                   "docs/manual.md",
            "old.bak",         "outer-ignored.txt", "sub/outer-ignored.txt",
            "nested/n.c",      "nested/n.gen",     "nested/m.gen",      "top.gen",           "nested/.gitignore",
            "ig/keep.txt",     "ig/drop.txt",      "ig/deep/keep.txt",  "ig/deep/z.txt",
            "editor.swp",      "excluded.txt",     "objects/o.c",       "weird/.git/objects/p"});
    search_fixture::run("git", {"init", "-q", "."}, w);
    search_fixture::run("git", {"init", "-q", "."}, w / "nested");
    // Rules at every level: the workspace ignore file, the user-wide one, the global git
    // excludes, the repository's exclude file, .gitignore and .ignore files (nested), a parent
    // folder's .ignore above the workspace and a nested repository.
    test_files::write(w / ".veltignore", "*.tmp\n/docs/generated/\n");
    test_files::write(base / "data" / "ignore", "*.bak\n");
    test_files::write(base / "home" / ".config" / "git" / "ignore", "*.swp\n");
    test_files::write(w / ".git" / "info" / "exclude", "excluded.txt\n");
    test_files::write(w / ".gitignore", "*.gen\n!ig/\n");
    test_files::write(w / "nested" / ".gitignore", "!n.gen\n");
    test_files::write(w / "ig" / ".ignore", "drop.txt\nz.txt\n");
    test_files::write(w / "ig" / "deep" / ".gitignore", "!z.txt\n");
    test_files::write(w / "ig" / "deep" / ".ignore", "!keep.txt\n");
    test_files::write(outer / ".ignore", "outer-ignored.txt\n");
    test_files::write(w / ".git" / "objects" / "ab" / "cdef", "blob\n");
    // Links: to a regular file (we list it, rg without --follow does not), to a folder (never
    // entered), and a dangling one.
    fs::create_symlink(w / "src" / "a.c", w / "link-to-file.c");
    fs::create_symlink(w / "src", w / "link-to-dir");
    fs::create_symlink(w / "missing", w / "dangling");
  }

  // Our candidate set, relative to the workspace.
  std::set<std::string> ours(const fs::path& root, bool explicit_mode) const {
    auto found = tools::candidate_files(root, w, explicit_mode, nullptr, 1'000'000);
    std::set<std::string> out;
    for (const auto& c : found.files) out.insert(c.path.substr(w.native().size() + 1));
    return out;
  }

  // rg's list with the same rules, run from the base folder, without the links to files that
  // we list and rg skips, and with sensitive paths filtered as the Grep tool filters them.
  std::set<std::string> rg(const std::string& relative_root, bool explicit_mode) const {
    std::vector<std::string> args = {"--files", "--hidden", "--no-config"};
    if (explicit_mode) args.push_back("--no-ignore-parent");
    for (auto& a : tools::ignore_rules::rg_args(w, explicit_mode)) args.push_back(a);
    args.push_back("--");
    args.push_back(relative_root);
    auto r = search_fixture::run("rg", args, w);
    std::set<std::string> out;
    for (auto line : search_fixture::lines(r.out)) {
      if (line.starts_with("./")) line = line.substr(2);
      if (tools::ignore_rules::is_sensitive_path(fs::path(line))) continue;
      out.insert(line);
    }
    return out;
  }
};

// Our list as rg must see it: without the links to regular files (we list them, rg without
// --follow skips them) and, in normal mode, without files named exactly ".log" (rg's glob
// "*.log" leaves them out, while the walker's rule asks for five or more bytes).
std::set<std::string> without_links_to_files(const fs::path& w, std::set<std::string> s,
                                             bool explicit_mode = false) {
  for (auto it = s.begin(); it != s.end();) {
    const bool dot_log = !explicit_mode && fs::path(*it).filename() == ".log";
    it = fs::is_symlink(w / *it) || dot_log ? s.erase(it) : std::next(it);
  }
  return s;
}

TEST(WalkerAgainstRg, NormalMode) {
  RgTree t;
  auto ours = t.ours(t.w, false);
  EXPECT_EQ(without_links_to_files(t.w, ours), t.rg(".", false));
  // The outcome that matters, spelled out.
  for (auto kept : {"src/a.c", "src/.log", "src/app.LOG", ".github/workflows/ci.yml",
                    ".env.example", "Node_Modules/kept.js", "docs/manual.md", "nested/n.c",
                    "nested/n.gen", "ig/keep.txt", "ig/deep/keep.txt", "objects/o.c",
                    "link-to-file.c"}) {
    EXPECT_TRUE(ours.count(kept)) << kept;
  }
  for (auto gone : {"src/app.log", ".DS_Store", ".env", ".env.local", "keys/id_rsa",
                    "keys/ID_ECDSA", "keys/server.pem", "keys/.netrc", "node_modules/pkg/index.js",
                    "dist/out.js", "src/build/gen.c", ".cache/c.bin", "gen.tmp",
                    "docs/generated/g.md", "old.bak", "outer-ignored.txt", "sub/outer-ignored.txt",
                    "top.gen", "ig/drop.txt", "ig/deep/z.txt", "editor.swp", "excluded.txt",
                    "weird/.git/objects/p", "link-to-dir/a.c"}) {
    EXPECT_FALSE(ours.count(gone)) << gone;
  }
}

TEST(WalkerAgainstRg, TheOtherWorkspaceIgnoreFileAndNoUserWideFile) {
  RgTree t;
  fs::rename(t.w / ".veltignore", t.w / ".quor-agentignore");
  fs::remove(t.base / "data" / "ignore");
  auto ours = t.ours(t.w, false);
  EXPECT_EQ(without_links_to_files(t.w, ours), t.rg(".", false));
  EXPECT_FALSE(ours.count("gen.tmp"));
  EXPECT_TRUE(ours.count("old.bak"));
}

TEST(WalkerAgainstRg, ExplicitModeAtTheWorkspaceRootAndInsideIgnoredTrees) {
  RgTree t;
  auto whole = t.ours(t.w, true);
  EXPECT_EQ(without_links_to_files(t.w, whole, true), t.rg(".", true));
  for (auto kept : {"node_modules/pkg/index.js", "dist/out.js", "src/app.log", ".DS_Store",
                    "gen.tmp", "old.bak", "outer-ignored.txt", ".git/HEAD"}) {
    EXPECT_TRUE(whole.count(kept)) << kept;
  }
  for (auto gone : {".env", "keys/id_rsa", ".git/objects/ab/cdef", "top.gen", "ig/drop.txt"}) {
    EXPECT_FALSE(whole.count(gone)) << gone;
  }
  for (const char* sub : {"node_modules", "src", "ig", ".git"}) {
    EXPECT_EQ(without_links_to_files(t.w, t.ours(t.w / sub, true), true), t.rg(sub, true))
        << sub;
  }
  EXPECT_FALSE(t.ours(t.w / "node_modules", true).empty());
}

TEST(WalkerAgainstRg, NormalModeBelowTheWorkspaceRoot) {
  RgTree t;
  for (const char* sub : {"src", "ig", "nested"}) {
    EXPECT_EQ(without_links_to_files(t.w, t.ours(t.w / sub, false)), t.rg(sub, false)) << sub;
  }
}

TEST(WalkerAgainstRg, ARootInsideTheGitObjectStoreListsNothing) {
  RgTree t;
  EXPECT_TRUE(t.ours(t.w / ".git" / "objects", true).empty());
  EXPECT_TRUE(t.ours(t.w / ".git" / "objects" / "ab", true).empty());
  EXPECT_TRUE(t.rg(".git/objects", true).empty());
}

}  // namespace

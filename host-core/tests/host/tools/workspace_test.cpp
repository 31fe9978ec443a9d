#include "tools/workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "platform/fd.h"
#include "tools/open_nofollow.h"

namespace fs = std::filesystem;

namespace {

using workspace::ToolPathRoot;

// A workspace, a scratch folder and a folder outside both, on disk, with canonical paths.
struct Tree {
  test_files::TempDir tmp{"velt-ws"};
  fs::path base = fs::canonical(tmp.path());
  fs::path w = base / "w";
  fs::path outside = base / "outside";
  fs::path scratch = base / "scratch" / "s1";

  Tree() {
    test_files::write(w / "src" / "a.rs", "fn main() {}\n");
    test_files::write(outside / "f", "secret\n");
    fs::create_directories(scratch);
  }
};

std::string error_of(const Result<fs::path>& r) { return r ? "" : r.error().message; }

TEST(Workspace, StateSetGetClear) {
  Tree t;
  workspace::WorkspaceState s;
  EXPECT_FALSE(s.is_open());
  EXPECT_FALSE(s.get().has_value());

  fs::create_directory_symlink(t.w, t.base / "link");
  auto opened = s.set(t.base / "link");  // a folder reached through a link: its target
  EXPECT_EQ(opened, (workspace::ProjectWorkspace{t.w.string(), "w"}));
  EXPECT_EQ(s.get(), opened);
  EXPECT_TRUE(s.is_open());
  EXPECT_EQ(workspace::to_json(opened).dump(),
            nlohmann::json({{"name", "w"}, {"path", t.w.string()}}).dump());

  struct Case {
    fs::path folder;
    std::string path;
    std::string name;
  };
  const std::vector<Case> cases = {
      {t.base / "missing" / "proj", (t.base / "missing" / "proj").string(), "proj"},
      {"rel/missing/proj", "rel/missing/proj", "proj"},  // kept as given, even relative
      {"/", "/", "workspace"},
      {t.base / "missing" / "..", (t.base / "missing" / "..").string(), "workspace"},
      {t.base / "missing" / "x\xff", (t.base / "missing").string() + "/x\xef\xbf\xbd", "workspace"},
  };
  for (const auto& c : cases) {
    auto r = s.set(c.folder);
    EXPECT_EQ(r.path, c.path) << c.folder;
    EXPECT_EQ(r.name, c.name) << c.folder;
    EXPECT_EQ(s.get(), r);
  }
  s.clear();
  EXPECT_FALSE(s.is_open());
  EXPECT_FALSE(s.get().has_value());
}

TEST(Workspace, LexicalRules) {
  struct Norm {
    const char* in;
    const char* out;
  };
  for (const Norm& n : std::vector<Norm>{{"/a/b/../../../c", "/c"},
                                         {"../x", "x"},
                                         {"a/./b//c/", "a/b/c"},
                                         {"/", "/"},
                                         {"", ""},
                                         {"/..", "/"},
                                         {"a/..", ""},
                                         {"/w/src/../../w/b", "/w/b"}})
    EXPECT_EQ(workspace::normalize_lexical(n.in).string(), n.out) << n.in;

  struct Within {
    const char* root;
    const char* candidate;
    bool within;
  };
  for (const Within& c : std::vector<Within>{{"/work/app", "/work/app/src", true},
                                             {"/work/app", "/work/app", true},
                                             {"/work/app", "/work/app/", true},
                                             {"/work/app", "/work/apple", false},
                                             {"/work/app", "/work/apple/x", false},
                                             {"/work/app", "/work", false},
                                             {"/work/app", "work/app/x", false},
                                             {"/", "/anything", true},
                                             {"/Work/app", "/work/app", false}})
    EXPECT_EQ(workspace::path_is_within(c.root, c.candidate), c.within)
        << c.root << " " << c.candidate;

  EXPECT_TRUE(workspace::lexically_inside("/w/x/..", "/w/a/../b"));
  EXPECT_FALSE(workspace::lexically_inside("/w", "w/a"));
  EXPECT_FALSE(workspace::lexically_inside("/w", "/w/../x"));
}

TEST(Workspace, ResolveInWorkspace) {
  Tree t;
  const std::string name = t.w.filename().string();
  fs::create_directory_symlink(t.outside, t.w / "out");        // a link out of the workspace
  fs::create_symlink(t.outside / "missing", t.w / "dangout");  // a dangling one out
  fs::create_directories(t.w / "gen");
  fs::create_symlink("gen/f.txt", t.w / "l");  // dangling, relative target
  fs::create_symlink("src", t.w / "in");       // a link that stays inside
  struct Case {
    std::string argument;
    std::string result;  // a path, or the failure text
  };
  const std::vector<Case> cases = {
      {"src/a.rs", (t.w / "src/a.rs").string()},
      {"src/../../" + name + "/b", (t.w / "b").string()},
      {t.w.string(), t.w.string()},
      {"", t.w.string()},
      {"new/dir/f.txt", (t.w / "new/dir/f.txt").string()},
      {"l", (t.w / "gen/f.txt").string()},
      {"in/a.rs", (t.w / "src/a.rs").string()},
      {"src/a.rs/below", (t.w / "src/a.rs/below").string()},
      {"../x", "PATH_OUTSIDE_WORKSPACE"},
      {"/etc/hosts", "PATH_OUTSIDE_WORKSPACE"},
      {"out/f", "PATH_OUTSIDE_WORKSPACE"},
      {"out", "PATH_OUTSIDE_WORKSPACE"},
      {"dangout/new.txt", "PATH_OUTSIDE_WORKSPACE"},
  };
  for (const auto& c : cases) {
    auto r = workspace::resolve_in_workspace(t.w, c.argument);
    EXPECT_EQ(r ? r->string() : r.error().message, c.result) << c.argument;
  }
  // The workspace named through a link is not its canonical path: refused as written.
  fs::create_directory_symlink(t.w, t.base / "wl");
  EXPECT_EQ(error_of(workspace::resolve_in_workspace(t.w, (t.base / "wl/src").string())),
            "PATH_OUTSIDE_WORKSPACE");
  // The root may be given through a link: it is canonicalised first.
  EXPECT_EQ(workspace::resolve_in_workspace(t.base / "wl", "src/a.rs").value(), t.w / "src/a.rs");
}

TEST(Workspace, DanglingLinkHops) {
  Tree t;
  auto chain = [&](const std::string& prefix, int links) {
    for (int i = 1; i <= links; ++i) {
      std::string target = i == links ? "missing/target" : prefix + std::to_string(i + 1);
      fs::create_symlink(target, t.w / (prefix + std::to_string(i)));
    }
  };
  chain("a", 31);  // 31 dangling links are followed
  EXPECT_EQ(workspace::resolve_in_workspace(t.w, "a1").value(), t.w / "missing/target");
  chain("b", 32);  // the 32nd is not
  EXPECT_EQ(error_of(workspace::resolve_in_workspace(t.w, "b1")),
            "path canonicalize failed: too many symlink hops");
  fs::create_symlink("y", t.w / "x");
  fs::create_symlink("x", t.w / "y");
  EXPECT_EQ(error_of(workspace::resolve_in_workspace(t.w, "x/new")),
            "path canonicalize failed: too many symlink hops");
  EXPECT_EQ(error_of(workspace::resolve_with_existing_ancestor(t.w / "y")),
            "path canonicalize failed: too many symlink hops");
}

TEST(Workspace, DeletedWorkspace) {
  Tree t;
  fs::remove_all(t.w);
  const std::string gone = "workspace canonicalize failed: " + platform::os_error_text(ENOENT);
  EXPECT_EQ(error_of(workspace::resolve_in_workspace(t.w, "src/a.rs")), gone);
  EXPECT_EQ(error_of(workspace::resolve_external_path(t.w, "/etc/hosts")), gone);
  // Not PATH_OUTSIDE_WORKSPACE, so external access does not apply even when allowed.
  auto r = workspace::resolve_tool_path_with_external(t.w, std::nullopt, "/etc/hosts", true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, gone);
}

TEST(Workspace, ToolPathRoots) {
  Tree t;
  fs::create_directory_symlink(t.outside, t.w / "out");
  // The scratch folder reached through a linked parent folder.
  fs::create_directory_symlink(t.scratch.parent_path(), t.base / "scratch-link");
  const fs::path linked_scratch = t.base / "scratch-link" / "s1";

  struct Case {
    std::optional<fs::path> scratch;
    std::string argument;
    bool external;
    std::string result;
    ToolPathRoot root = ToolPathRoot::kWorkspace;
  };
  const std::vector<Case> cases = {
      {t.scratch, "src/a.rs", false, (t.w / "src/a.rs").string()},
      {t.scratch, (t.scratch / "f.txt").string(), false, (t.scratch / "f.txt").string(),
       ToolPathRoot::kScratch},
      {linked_scratch, (linked_scratch / "d/f.txt").string(), false,
       (t.scratch / "d/f.txt").string(), ToolPathRoot::kScratch},
      {linked_scratch, (t.scratch / "f.txt").string(), false, (t.scratch / "f.txt").string(),
       ToolPathRoot::kScratch},
      {linked_scratch, linked_scratch.string(), false, t.scratch.string(), ToolPathRoot::kScratch},
      // A relative path is never looked up in the scratch folder.
      {t.scratch, "f.txt", false, (t.w / "f.txt").string()},
      {t.scratch, "../scratch/s1/f.txt", false, "PATH_OUTSIDE_WORKSPACE"},
      // A sibling whose name only starts like the scratch folder's is not inside it.
      {t.scratch, t.scratch.string() + "x/f", false, "PATH_OUTSIDE_WORKSPACE"},
      {std::nullopt, (t.scratch / "f.txt").string(), false, "PATH_OUTSIDE_WORKSPACE"},
      // External access: only for PATH_OUTSIDE_WORKSPACE.
      {t.scratch, "out/f", true, (t.outside / "f").string(), ToolPathRoot::kExternal},
      {t.scratch, "/etc/../etc/hosts", true, "/etc/hosts", ToolPathRoot::kExternal},
      {t.scratch, "out/f", false, "PATH_OUTSIDE_WORKSPACE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto r = workspace::resolve_tool_path_with_external(t.w, c.scratch, c.argument, c.external);
    if (!r) {
      EXPECT_EQ(r.error().message, c.result);
      continue;
    }
    EXPECT_EQ(r->path.string(), c.result);
    EXPECT_EQ(r->root, c.root);
    if (!c.external) {
      auto plain = workspace::resolve_tool_path(t.w, c.scratch, c.argument);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(plain->path, r->path);
    }
  }
  EXPECT_EQ(workspace::label(ToolPathRoot::kWorkspace), "workspace");
  EXPECT_EQ(workspace::label(ToolPathRoot::kScratch), "scratch");
  EXPECT_EQ(workspace::label(ToolPathRoot::kExternal), "external");
}

TEST(OpenNoFollow, OpensWhatWasChecked) {
  Tree t;
  auto resolved = workspace::resolve_in_workspace(t.w, "src/a.rs");
  ASSERT_TRUE(resolved.has_value());
  {
    auto fd = tools::open_nofollow(*resolved, O_RDONLY);
    ASSERT_TRUE(fd.has_value()) << fd.error().message;
    char buf[64];
    auto n = platform::read_full(fd->get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n.value_or(0)), "fn main() {}\n");
  }
  auto created = tools::open_nofollow(t.w / "src/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(tools::open_dir_nofollow(t.w / "src").has_value());
  EXPECT_TRUE(tools::open_dir_nofollow("/").has_value());

  // A folder on the way is swapped for a link out of the workspace after the check.
  fs::rename(t.w / "src", t.w / "src-old");
  fs::create_directory_symlink(t.outside, t.w / "src");
  test_files::write(t.outside / "a.rs", "outside\n");
  auto swapped = tools::open_nofollow(*resolved, O_RDONLY);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_TRUE(swapped.error().link_met());
  EXPECT_EQ(swapped.error().message, "PATH_OUTSIDE_WORKSPACE");
  auto dir = tools::open_dir_nofollow(t.w / "src");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, "PATH_OUTSIDE_WORKSPACE");

  // The file itself is swapped for a link, also for a file about to be created.
  fs::remove(t.w / "src");
  fs::rename(t.w / "src-old", t.w / "src");
  fs::remove(t.w / "src/a.rs");
  fs::create_symlink(t.outside / "f", t.w / "src/a.rs");
  EXPECT_EQ(tools::open_nofollow(*resolved, O_RDONLY).error().message, "PATH_OUTSIDE_WORKSPACE");
  fs::create_symlink(t.outside / "new", t.w / "src/dangling");
  auto create = tools::open_nofollow(t.w / "src/dangling", O_WRONLY | O_CREAT, 0600);
  EXPECT_EQ(create.error().message, "PATH_OUTSIDE_WORKSPACE");
  EXPECT_FALSE(fs::exists(t.outside / "new"));
  EXPECT_EQ(tools::open_nofollow(t.w / "src/a.rs", O_PATH).error().message,
            "PATH_OUTSIDE_WORKSPACE");

  // Other failures keep the system's text; paths that were not resolved are refused.
  auto missing = tools::open_nofollow(t.w / "nope/x", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().link_met());
  EXPECT_EQ(missing.error().message, platform::os_error_text(ENOENT));
  EXPECT_EQ(tools::open_nofollow(t.w / "src/../src/x", O_RDONLY).error().os_error, EINVAL);
  EXPECT_EQ(tools::open_nofollow("src/a.rs", O_RDONLY).error().os_error, EINVAL);
  EXPECT_EQ(tools::open_nofollow(t.w / "src/main.rs/x", O_RDONLY).error().os_error, ENOENT);
}

}  // namespace

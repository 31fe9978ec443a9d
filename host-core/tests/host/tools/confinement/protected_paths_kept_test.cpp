// What a workspace's repositories protect, asked call after call: each answer follows what
// changed since the last one (kept answers are given again only while nothing they were read
// from changed), whether the change is in a configuration, in a folder git lists, a folder
// replaced beneath the workspace, or a file outside it that a configuration includes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/files.h"
#include "tools/confinement/sandbox_policy.h"

namespace {

namespace fs = std::filesystem;

void git_at(const std::string& root, const std::string& args) {
  const std::string cmd =
      "cd '" + root + "' && export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 "
      "GIT_CONFIG_COUNT=3 GIT_CONFIG_KEY_0=user.name GIT_CONFIG_VALUE_0=t "
      "GIT_CONFIG_KEY_1=user.email GIT_CONFIG_VALUE_1=t@e "
      "GIT_CONFIG_KEY_2=init.defaultBranch GIT_CONFIG_VALUE_2=main && (git " + args +
      ") >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(ProtectedPathsKept, EachCallFollowsWhatChangedSinceTheLast) {
  test_files::TempDir dir("velt-protected-kept");
  const std::string root = fs::canonical(dir.path()).string();
  const std::string ws = root + "/ws";
  auto git = [&](const std::string& args) { git_at(root, args); };
  git("init -q ws && git -C ws commit -q --allow-empty -m w");
  git("init -q ws/vendor/x");
  git("-C ws config include.path ../../team.gitconfig");  // beside the workspace
  test_files::write(root + "/team.gitconfig", "[include]\n\tpath = more.gitconfig\n");
  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> protected_now, not_now;
  };
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, {ws + "/.git/config", ws + "/vendor/x/.git/hooks", root + "/more.gitconfig"}, {}},
      {"an include added to a nested repository",
       [&] { git("-C ws/vendor/x config include.path extra.cfg"); },
       {ws + "/vendor/x/.git/extra.cfg"}, {}},
      {"a hooks path set", [&] { git("-C ws config core.hooksPath .husky/_"); },
       {ws + "/.husky"}, {}},
      {"a linked worktree added", [&] { git("-C ws worktree add -q ../wt"); },
       {ws + "/.git/worktrees/wt/commondir", root + "/wt/.git"}, {}},
      {"a nested repository replaced by another", [&] {
         fs::rename(ws + "/vendor/x", root + "/old-x");
         git("init -q ws/vendor/x && git -C ws/vendor/x config include.path other.cfg");
       },
       {ws + "/vendor/x/.git/other.cfg"}, {ws + "/vendor/x/.git/extra.cfg"}},
      {"a folder above a repository replaced", [&] {
         fs::rename(ws + "/vendor", root + "/old-vendor");
         test_files::write(ws + "/vendor/x/.git/config", "[core]\n\thooksPath = h2\n");
       },
       {ws + "/vendor/x/h2"}, {ws + "/vendor/x/.git/other.cfg"}},
      {"an included file outside the workspace changed",
       [&] { test_files::write(root + "/team.gitconfig", "[include]\n\tpath = third.gitconfig\n"); },
       {root + "/third.gitconfig"}, {root + "/more.gitconfig"}},
      {"the worktree removed", [&] { git("-C ws worktree remove --force ../wt"); },
       {}, {ws + "/.git/worktrees/wt/commondir", root + "/wt/.git"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    for (int round = 0; round < 2; ++round) {  // the first call after a change, and one more
      const std::vector<std::string> got = tools::protected_paths(ws, std::nullopt);
      for (const std::string& p : step.protected_now)
        EXPECT_NE(std::find(got.begin(), got.end(), p), got.end()) << p;
      for (const std::string& p : step.not_now)
        EXPECT_EQ(std::find(got.begin(), got.end(), p), got.end()) << p;
    }
  }
}

}  // namespace

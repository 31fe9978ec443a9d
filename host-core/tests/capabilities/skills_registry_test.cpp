// Scans, lookups, the active set and enable state of the skill registry on real folders.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "capabilities/activation.h"
#include "common/file_faults.h"
#include "skills_fixture.h"

namespace skills_test {
namespace {

class SkillRegistry : public SkillsTest {};

TEST_F(SkillRegistry, FileAndFolderSkills) {
  put_global("notes.md", "---\nname: Notes\ndescription:  Keeps notes  \n---\nWrite them.\n");
  put_global("review/SKILL.md", "Review the diff.\n");
  auto records = list(Level::kGlobal);
  ASSERT_EQ(ids(records), (std::vector<std::string>{"notes", "review"}));
  const auto& notes = records[0];
  EXPECT_EQ(notes.name, "Notes");
  EXPECT_EQ(notes.description, "Keeps notes");
  const auto& review = records[1];
  EXPECT_EQ(review.name, "review");  // the folder's name
  EXPECT_EQ(review.path, (global_dir() / "review" / "SKILL.md").string());
  EXPECT_FALSE(review.description);
  EXPECT_EQ(review.size_bytes, 17u);

  nlohmann::json j = user_skills::record_to_json(review);
  EXPECT_EQ(j["source"], "imported");
  EXPECT_EQ(j["createdAt"], j["updatedAt"]);
  EXPECT_TRUE(j["createdAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(j["scope"], (nlohmann::json{{"mode", "global"}, {"projects", nlohmann::json::array()}}));
  EXPECT_EQ(j["level"], "global");
  EXPECT_FALSE(j.contains("projectPath"));
  EXPECT_FALSE(j.contains("description"));
  EXPECT_EQ(j["enabled"], true);
  EXPECT_TRUE(j["sizeBytes"].is_number_unsigned());

  put_project("p.md", doc("P"));
  auto in_project = list(Level::kProject, project() + "/");
  ASSERT_EQ(in_project.size(), 1u);
  nlohmann::json pj = user_skills::record_to_json(in_project[0]);
  EXPECT_EQ(pj["projectPath"], project());
  EXPECT_EQ(pj["level"], "project");
  EXPECT_EQ(pj["scope"], (nlohmann::json{{"mode", "projects"}, {"projects", nlohmann::json::array({project()})}}));
}

TEST_F(SkillRegistry, WhatIsNotASkill) {
  const std::string at_limit = "---\nname: Big\n---\n" + std::string(131072 - 18, 'x');
  ASSERT_EQ(at_limit.size(), 131072u);
  struct Entry {
    std::string rel, text;
    bool listed;
  };
  const Entry entries[] = {
      {"big.md", at_limit, true},
      {"toobig.md", at_limit + "x", false},
      {"README.txt", "Not markdown.", false},
      {"empty-body.md", "---\nname: Empty\n---\n \n\t\n", false},
      {"blank-name.md", "---\nname:   \n---\nbody\n", false},  // no fall-back to the file name
      {"latin1.md", "---\nname: Caf\xe9\n---\nbody\n", false},
      {"UPPER.MD", "Upper-case extension.", true},
      {"nodoc/readme.md", "A folder without SKILL.md.", false},
      {"lower/skill.md", "SKILL.md must be spelt exactly.", false},
      {"dotted/.keep", "", false},
  };
  for (const auto& e : entries) put_global(e.rel, e.text);
  fs::create_directories(global_dir() / "dirdoc" / "SKILL.md");  // not a regular file
  ASSERT_EQ(::mkfifo((global_dir() / "pipe.md").c_str(), 0600), 0);  // must not stall the scan
  fs::create_directories(global_dir() / "folder.md");
  test_files::write(global_dir() / "folder.md" / "SKILL.md", doc("Folder Named Md"));
  std::vector<std::string> expected;
  for (const auto& e : entries)
    if (e.listed) expected.push_back(e.rel == "big.md" ? "big" : "upper");
  expected.insert(expected.begin() + 1, "folder-named-md");
  EXPECT_EQ(ids(list(Level::kGlobal)), expected);
}

TEST_F(SkillRegistry, DuplicatesAndOrder) {
  put_global("a-x.md", doc("Dup"));
  put_global("b.md", doc("dup"));  // same identifier: the first in path order wins
  put_global("c.md", doc("Äpfel"));
  put_global("d.md", doc("beta"));
  put_global(".hidden-folder/SKILL.md", doc("Alpha"));
  auto records = list(Level::kGlobal);
  EXPECT_EQ(names(records), (std::vector<std::string>{"Alpha", "beta", "Dup", "Äpfel"}));
  EXPECT_EQ(records[2].path, (global_dir() / "a-x.md").string());
}

TEST_F(SkillRegistry, ProjectLevelNeedsAPath) {
  auto r = reg_.list(Level::kProject, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CAPABILITY_INVALID: projectPath is required");
}

TEST_F(SkillRegistry, FindShadowsAndRead) {
  put_global("shared.md", doc("Shared", "global body"));
  put_global("only-global.md", doc("Only Global"));
  put_project("shared.md", doc("Shared", "project body"));
  auto p = reg_.find("shared", std::nullopt, project());
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->level, "project");
  auto g = reg_.find("only-global", std::nullopt, project());
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->level, "global");
  auto none = reg_.find("Shared", std::nullopt, std::nullopt);  // case-sensitive
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto read = reg_.read("shared", Level::kGlobal, std::nullopt);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->body, "global body");
  auto unknown = reg_.read("nope", std::nullopt, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(SkillRegistry, ActiveSet) {
  // Names without ASCII letters: identifiers come from the file names, x and y.
  put_global("x.md", doc("日本"));
  put_project("y.md", doc("日本"));
  put_global("both.md", doc("Both"));
  put_project("both.md", doc("Both", "project copy"));
  put_global("hidden.md", doc("Hidden"));
  put_project("hidden.md", doc("Hidden"));
  put_global("zeta.md", doc("zeta"));
  ASSERT_TRUE(reg_.set_enabled("hidden", false, Level::kProject, project()));

  auto active = reg_.active_for(project());
  ASSERT_TRUE(active) << active.error().message;
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : *active) got.emplace_back(r.id, *r.level);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"both", "project"}, {"zeta", "global"}, {"y", "project"}}));

  auto global_only = reg_.active_for(std::nullopt);
  ASSERT_TRUE(global_only);
  EXPECT_EQ(ids(*global_only), (std::vector<std::string>{"both", "hidden", "zeta", "x"}));
}

// A later project skill of the same name hides an earlier one too, and a disabled one hides
// without showing.
TEST_F(SkillRegistry, ActiveSetProjectNamesRepeat) {
  put_global("x.md", doc("日本"));
  put_project("y.md", doc("日本"));
  put_project("z.md", doc("日本"));
  put_project("a.md", doc("Same"));
  put_global("same.md", doc("same"));
  auto active = reg_.active_for(project());
  ASSERT_TRUE(active);
  EXPECT_EQ(ids(*active), (std::vector<std::string>{"same", "z"}));
  EXPECT_EQ((*active)[0].level, "project");
  ASSERT_TRUE(reg_.set_enabled("z", false, Level::kProject, project()));
  active = reg_.active_for(project());
  ASSERT_TRUE(active);
  EXPECT_EQ(ids(*active), (std::vector<std::string>{"same"}));
}

TEST_F(SkillRegistry, EnableStatePerProjectAndPrune) {
  put_global("g.md", doc("G"));
  auto r = reg_.set_enabled("g", false, Level::kGlobal, project());
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->enabled);
  EXPECT_FALSE(list(Level::kGlobal, project())[0].enabled);
  EXPECT_TRUE(list(Level::kGlobal)[0].enabled);
  auto unknown = reg_.set_enabled("nope", false, Level::kGlobal, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  // Survives a restart; an unlistable folder prunes nothing; a listing without the skill does.
  ASSERT_TRUE(reg_.set_enabled("g", false, Level::kGlobal, std::nullopt));
  reg_ = reopened();
  EXPECT_FALSE(list(Level::kGlobal)[0].enabled);
  fs::remove(global_dir() / "g.md");
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kListDir, EACCES, global_dir().string());
    EXPECT_TRUE(list(Level::kGlobal).empty());
  }
  put_global("g.md", doc("G"));
  EXPECT_FALSE(list(Level::kGlobal)[0].enabled);
  fs::remove(global_dir() / "g.md");
  EXPECT_TRUE(list(Level::kGlobal).empty());
  put_global("g.md", doc("G"));
  EXPECT_TRUE(list(Level::kGlobal)[0].enabled);
}

TEST_F(SkillRegistry, SetScopeStoresNothing) {
  put_global("g.md", doc("G"));
  put_project("p.md", doc("P"));
  activation::ActivationScope scope{activation::ActivationMode::kProjects, {"/elsewhere"}};
  auto g = reg_.set_scope("g", scope);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ((*g)->scope.mode, activation::ActivationMode::kGlobal);
  auto p = reg_.set_scope("p", scope);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

TEST_F(SkillRegistry, LinkedEntriesAreFollowed) {
  test_files::write(tmp("outside/linked/SKILL.md"), doc("Linked"));
  test_files::write(tmp("outside/file.md"), doc("Linked File"));
  fs::create_directories(global_dir());
  fs::create_symlink(tmp("outside/linked"), global_dir() / "linked");
  fs::create_symlink(tmp("outside/file.md"), global_dir() / "lf.md");
  fs::create_symlink(tmp("outside/missing.md"), global_dir() / "dangling.md");
  EXPECT_EQ(ids(list(Level::kGlobal)), (std::vector<std::string>{"linked", "linked-file"}));
}

}  // namespace
}  // namespace skills_test

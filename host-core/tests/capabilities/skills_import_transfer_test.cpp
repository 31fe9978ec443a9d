// import_skill and transfer of the skill registry on real folders.
#include <gtest/gtest.h>

#include "skills_fixture.h"

namespace skills_test {
namespace {

class SkillImport : public SkillsTest {
 protected:
  Result<UserSkillRecord> import(const fs::path& source, std::optional<std::string> mode = {},
                                 std::optional<std::string> shape = {}) {
    UserSkillInput in;
    in.mode = std::move(mode);
    in.shape = std::move(shape);
    return reg_.import_skill(source, in);
  }
};

TEST_F(SkillImport, LinkedFolder) {
  test_files::write(tmp("src/Review/SKILL.md"), "---\nname: Review\n---\nLook closely.\n");
  auto r = import(tmp("src/Review"), "link");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "review");
  EXPECT_EQ(r->path, (global_dir() / "review" / "SKILL.md").string());
  EXPECT_TRUE(fs::is_symlink(global_dir() / "review"));
  EXPECT_EQ(fs::read_symlink(global_dir() / "review"), tmp("src/Review"));
  // Later edits of the source show through.
  test_files::write(tmp("src/Review/SKILL.md"), "---\nname: Review\n---\nLook again.\n");
  auto doc = reg_.read("review", std::nullopt, std::nullopt);
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ((*doc)->body, "Look again.");
}

TEST_F(SkillImport, RelativeLinkSourceIsMadeAbsolute) {
  test_files::write(tmp("src/rel.md"), doc("Relative"));
  const fs::path old = fs::current_path();
  fs::current_path(tmp("src"));
  auto r = import("rel.md", " link ");
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fs::read_symlink(global_dir() / "relative.md"), tmp("src/rel.md"));
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"relative"});
}

TEST_F(SkillImport, CopiedFolderAndFile) {
  test_files::write(tmp("src/pack/SKILL.md"), "Packed body.\n");  // no name: the folder's
  test_files::write(tmp("src/pack/lib/a.txt"), "a");
  auto folder = import(tmp("src/pack/"));
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->id, "pack");
  EXPECT_EQ(test_files::read(global_dir() / "pack/lib/a.txt"), "a");
  EXPECT_FALSE(fs::is_symlink(global_dir() / "pack"));

  test_files::write(tmp("src/My Notes.md"), "Just a body.\n");
  auto file = import(tmp("src/My Notes.md"), "copy", "file");
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->id, "my-notes");
  EXPECT_EQ(file->name, "my-notes");  // listed after its new file name
  EXPECT_EQ(test_files::read(global_dir() / "my-notes.md"), "Just a body.\n");
}

TEST_F(SkillImport, Refusals) {
  test_files::write(tmp("src/empty.md"), "---\nname: E\n---\n   \n");
  test_files::write(tmp("src/emptydir/SKILL.md"), "---\nname: E\n---\n");
  fs::create_directories(tmp("src/nodoc"));
  test_files::write(tmp("src/exact.md"), "---\nname: Exact\n---\n" + std::string(131072 - 20, 'x'));
  test_files::write(tmp("src/over.md"), "---\nname: Over\n---\n" + std::string(131072 - 18, 'x'));
  test_files::write(tmp("src/anon/SKILL.md"), "---\nname:\n---\nbody\n");
  struct Case {
    std::string source;
    std::optional<std::string> mode, shape;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"src/missing", {}, {}, "SKILL_INVALID: import source does not exist"},
      {"src/missing", {}, "file", "SKILL_INVALID: import file source does not exist"},
      {"src/missing", {}, " dir ", "SKILL_INVALID: import directory source does not exist"},
      {"src/empty.md", "Copy", {}, "SKILL_INVALID: unknown import mode `Copy`"},
      {"src/empty.md", {}, "", "SKILL_INVALID: unknown import shape ``"},
      {"src/empty.md", {}, "Dir", "SKILL_INVALID: unknown import shape `Dir`"},
      {"src/empty.md", {}, {}, "SKILL_INVALID: document is empty"},
      {"src/emptydir", {}, {}, "SKILL_INVALID: SKILL.md is empty"},
      {"src/nodoc", {}, {}, "SKILL_INVALID: directory import needs a SKILL.md at the root"},
      {"src/anon", {}, {}, "SKILL_INVALID: SKILL.md needs a name"},
      {"src/over.md", {}, {}, "SKILL_INVALID: document exceeds 131072 bytes"},
      {"src/exact.md", {}, {}, ""},
      {"src/exact.md", {}, {}, "SKILL_INVALID: a skill with this name already exists at this level"},
  };
  ASSERT_EQ(fs::file_size(tmp("src/exact.md")), 131072u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " " + c.error);
    auto r = import(tmp(c.source), c.mode, c.shape);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"exact"});
}

TEST_F(SkillImport, DisabledAndRequestedId) {
  test_files::write(tmp("src/x.md"), doc("Some Name"));
  UserSkillInput in;
  in.enabled = false;
  in.id = "custom";
  in.level = "project";
  in.project_path = project();
  auto r = reg_.import_skill(tmp("src/x.md"), in);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "some-name");
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->path, (project_dir() / "custom.md").string());
  EXPECT_FALSE(list(Level::kProject, project())[0].enabled);
}

TEST_F(SkillImport, DestinationTaken) {
  test_files::write(tmp("src/a.md"), doc("Taken"));
  fs::create_directories(global_dir() / "taken.md");  // not a skill, but in the way
  auto r = import(tmp("src/a.md"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "SKILL_INVALID: destination already exists: " + (global_dir() / "taken.md").string());
}

class SkillTransfer : public SkillsTest {
 protected:
  Result<UserSkillRecord> transfer(const std::string& id, user_skills::SkillTarget from,
                                   user_skills::SkillTarget to) {
    return reg_.transfer(id, from, to);
  }
  user_skills::SkillTarget global(std::optional<std::string> p = {}) { return {Level::kGlobal, p}; }
  user_skills::SkillTarget proj() { return {Level::kProject, project()}; }
};

TEST_F(SkillTransfer, NothingToMoveWithinTheGlobalLevel) {
  put_global("g.md", doc("G"));
  for (auto [from, to] : {std::pair{global(), global()}, std::pair{global(), global("/p1")},
                          std::pair{global("/p1"), global("/p2")}}) {
    auto r = transfer("g", from, to);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, (global_dir() / "g.md").string());
  }
  auto same = transfer("nope", proj(), {Level::kProject, project() + "/"});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message, "SKILL_INVALID: unknown skill \"nope\"");
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"g"});
}

TEST_F(SkillTransfer, NameTakenAtTheDestination) {
  put_global("review.md", "\xEF\xBB\xBF---\nname: Review\nauthor: me\n---\nGlobal review.\n");
  put_project("review.md", doc("review"));
  ASSERT_TRUE(reg_.set_enabled("review", false, Level::kGlobal, std::nullopt));
  auto r = transfer("review", global(), proj());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->id, "review-2");
  EXPECT_EQ(r->name, "Review (2)");
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(test_files::read(project_dir() / "review-2.md"),
            "\xEF\xBB\xBF---\nname: Review (2)\nauthor: me\n---\nGlobal review.\n");
  EXPECT_FALSE(fs::exists(global_dir() / "review.md"));
  EXPECT_TRUE(reg_.state().values().size() == 1);
  EXPECT_FALSE(list(Level::kProject, project())[1].enabled);
}

TEST_F(SkillTransfer, FolderWithResources) {
  put_project("tool/SKILL.md", doc("Tool"));
  put_project("tool/bin/run.sh", "#!/bin/sh\n");
  auto r = transfer("tool", proj(), global());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, (global_dir() / "tool" / "SKILL.md").string());
  EXPECT_EQ(test_files::read(global_dir() / "tool/bin/run.sh"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(project_dir() / "tool"));
  EXPECT_EQ(r->level, "global");
}

TEST_F(SkillTransfer, RenamedFolderCopiesResources) {
  put_global("tool/SKILL.md", doc("Tool"));
  put_global("tool/data.txt", "d");
  put_project("tool.md", doc("tool"));
  auto r = transfer("tool", global(), proj());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, (project_dir() / "tool-2" / "SKILL.md").string());
  EXPECT_EQ(test_files::read(project_dir() / "tool-2/SKILL.md"), doc("Tool (2)"));
  EXPECT_EQ(test_files::read(project_dir() / "tool-2/data.txt"), "d");
  EXPECT_FALSE(fs::exists(global_dir() / "tool"));
}

TEST_F(SkillTransfer, FullDestinationChangesNothing) {
  for (int i = 0; i < 128; ++i) put_project("s" + std::to_string(i) + ".md", doc("S" + std::to_string(i)));
  put_global("g.md", doc("G"));
  auto r = transfer("g", global(), proj());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SKILL_INVALID: at most 128 skills");
  EXPECT_TRUE(fs::exists(global_dir() / "g.md"));
}

// A folder skill without a name of its own is named after its folder; at the destination that
// folder is "skills", which names nothing, so the arrival is not listed and is put back.
TEST_F(SkillTransfer, UnlistedArrivalIsMovedBack) {
  put_global("Skills!/SKILL.md", "Body only.\n");
  put_global("Skills!/extra.txt", "e");
  ASSERT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"skills"});
  auto r = transfer("skills", global(), proj());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SKILL_INVALID: moved skill was not found");
  EXPECT_EQ(test_files::read(global_dir() / "Skills!/SKILL.md"), "Body only.\n");
  EXPECT_EQ(test_files::read(global_dir() / "Skills!/extra.txt"), "e");
  EXPECT_FALSE(fs::exists(project_dir() / "skills"));
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"skills"});
}

}  // namespace
}  // namespace skills_test

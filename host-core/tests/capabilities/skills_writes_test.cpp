// create, update and remove of the skill registry, byte for byte on real folders.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/file_faults.h"
#include "skills_fixture.h"

namespace skills_test {
namespace {

class SkillWrites : public SkillsTest {
 protected:
  UserSkillRecord create_ok(UserSkillInput in) {
    auto r = reg_.create(in);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : UserSkillRecord{};
  }
  std::string create_error(UserSkillInput in) {
    auto r = reg_.create(in);
    EXPECT_FALSE(r);
    return r ? "" : r.error().message;
  }
};

TEST_F(SkillWrites, CreateWithDefaults) {
  auto r = create_ok(input("Review"));
  EXPECT_EQ(r.id, "review");
  EXPECT_TRUE(r.enabled);
  EXPECT_FALSE(r.description);
  EXPECT_EQ(r.level, "global");
  EXPECT_EQ(test_files::read(global_dir() / "review.md"),
            "---\nname: Review\n---\n\n# Review\n\nDescribe the steps the agent should follow when "
            "this skill applies.\n");

  auto in = input("  Full  ");
  in.description = " Looks\nat things ";
  in.body = "\n  Do it.  \n";
  in.id = "full-skill";
  auto full = create_ok(in);
  EXPECT_EQ(full.id, "full");  // the identifier the listing derives (the name's slug)
  EXPECT_EQ(test_files::read(global_dir() / "full-skill.md"),
            "---\nname: Full\ndescription: Looks at things\n---\n\nDo it.\n");
}

TEST_F(SkillWrites, CreateShapes) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"directory", "a/SKILL.md"}, {"dir", "b/SKILL.md"}, {"Directory", "c.md"},
      {" dir", "d.md"},            {"file", "e.md"},      {std::nullopt, "f.md"},
  };
  char name = 'a';
  for (const auto& [shape, file] : cases) {
    auto in = input(std::string(1, name++));
    in.shape = shape;
    create_ok(in);
    EXPECT_TRUE(fs::is_regular_file(global_dir() / file)) << file;
  }
}

TEST_F(SkillWrites, CreateRefusals) {
  create_ok(input("Review"));
  EXPECT_EQ(create_error(input("REVIEW")),
            "SKILL_INVALID: a skill with this name already exists at this level");
  auto other_level = input("REVIEW");
  other_level.level = "project";
  other_level.project_path = project();
  EXPECT_EQ(create_ok(other_level).id, "review");

  EXPECT_EQ(create_error(input(" \t ")), "SKILL_INVALID: name is required");
  EXPECT_EQ(create_error(input(std::nullopt)), "SKILL_INVALID: name is required");
  EXPECT_EQ(create_error(input("日本")), "SKILL_INVALID: invalid id");
  for (std::optional<std::string> path : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    auto in = input("P");
    in.level = "project";
    in.project_path = path;
    EXPECT_EQ(create_error(in), "CAPABILITY_INVALID: projectPath is required for project skills");
  }
  auto bad_level = input("P");
  bad_level.level = "Global";
  EXPECT_EQ(create_error(bad_level), "CAPABILITY_INVALID: unknown level \"Global\"");
  auto huge = input("Huge");
  huge.body = std::string(131072, 'x');
  EXPECT_EQ(create_error(huge), "SKILL_INVALID: document exceeds 131072 bytes");

  const std::string long_name(130, 'n');
  EXPECT_EQ(create_ok(input(long_name)).name, std::string(120, 'n'));
}

TEST_F(SkillWrites, CreateAtTheLimit) {
  for (int i = 0; i < 128; ++i) put_global("s" + std::to_string(i) + ".md", doc("S" + std::to_string(i)));
  EXPECT_EQ(create_error(input("One More")), "SKILL_INVALID: at most 128 skills");
  EXPECT_FALSE(fs::exists(global_dir() / "one-more.md"));
}

TEST_F(SkillWrites, CreateDisabledForOneProject) {
  auto in = input("Quiet");
  in.enabled = false;
  in.project_path = project();
  auto r = create_ok(in);
  EXPECT_FALSE(r.enabled);
  EXPECT_FALSE(list(Level::kGlobal, project())[0].enabled);
  EXPECT_TRUE(list(Level::kGlobal)[0].enabled);
}

// A requested identifier that is not the name's slug: the file takes the requested identifier,
// the answer is the skill as listed.
TEST_F(SkillWrites, RequestedIdDiffersFromListedOne) {
  auto in = input("Beta");
  in.id = "alpha";
  in.enabled = false;
  auto r = create_ok(in);
  EXPECT_EQ(r.id, "beta");
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.path, (global_dir() / "alpha.md").string());
  EXPECT_FALSE(list(Level::kGlobal)[0].enabled);  // the state is keyed by the listed identifier

  // Neither the derived identifier nor the requested file may be someone else's.
  auto again = input("Gamma");
  again.id = "alpha";
  EXPECT_EQ(create_error(again), "SKILL_INVALID: a skill with this name already exists at this level");
  EXPECT_EQ(test_files::read(global_dir() / "alpha.md").find("Gamma"), std::string::npos);
  auto clash = input("Beta Two");
  clash.id = "beta";
  EXPECT_EQ(create_error(clash), "SKILL_INVALID: a skill with this name already exists at this level");
}

TEST_F(SkillWrites, CreateNeverOverwritesAListedDocument) {
  put_global("alpha.md", doc("Gamma"));  // listed as gamma, stored as alpha.md
  auto in = input("Alpha");
  EXPECT_EQ(create_error(in), "SKILL_INVALID: a skill with this name already exists at this level");
  EXPECT_EQ(test_files::read(global_dir() / "alpha.md"), doc("Gamma"));
}

TEST_F(SkillWrites, UpdateRewritesTheDocument) {
  put_global("keep.md",
             "---\nname: Keep\ndescription: Old text\nauthor: someone\n---\n\nOld body.\n");
  UserSkillInput only_enabled;
  only_enabled.enabled = false;
  auto r = reg_.update("keep", only_enabled);
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message);
  EXPECT_FALSE((*r)->enabled);
  EXPECT_EQ(test_files::read(global_dir() / "keep.md"),
            "---\nname: Keep\ndescription: Old text\n---\n\nOld body.\n");

  UserSkillInput blank_description;
  blank_description.description = "  ";
  ASSERT_TRUE(reg_.update("keep", blank_description));
  EXPECT_EQ(test_files::read(global_dir() / "keep.md"), "---\nname: Keep\n---\n\nOld body.\n");

  UserSkillInput blank_body;
  blank_body.body = " \n ";
  auto e = reg_.update("keep", blank_body);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "SKILL_INVALID: document is empty");
  EXPECT_EQ(test_files::read(global_dir() / "keep.md"), "---\nname: Keep\n---\n\nOld body.\n");

  auto unknown = reg_.update("nope", input("X"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_FALSE(fs::exists(global_dir() / "nope.md"));
  EXPECT_FALSE(fs::exists(global_dir() / "x.md"));
}

TEST_F(SkillWrites, UpdateKeepsPlaceAndLinks) {
  put_global("folder/SKILL.md", doc("Folder"));
  put_global("folder/res.txt", "resource");
  auto in = input("Folder");
  in.body = "New body";
  ASSERT_TRUE(reg_.update("folder", in));
  EXPECT_EQ(test_files::read(global_dir() / "folder/SKILL.md"), doc("Folder", "New body"));
  EXPECT_EQ(test_files::read(global_dir() / "folder/res.txt"), "resource");
}

// Renaming changes the listed identifier: the enable state moves with it, and a name held by
// another skill is refused before anything is written.
TEST_F(SkillWrites, UpdateThatRenames) {
  put_global("first.md", doc("First"));
  put_global("other.md", doc("Other"));
  ASSERT_TRUE(reg_.set_enabled("first", false, Level::kGlobal, std::nullopt));
  auto r = reg_.update("first", input("Renamed"));
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message);
  EXPECT_EQ((*r)->id, "renamed");
  EXPECT_FALSE((*r)->enabled);
  EXPECT_EQ((*r)->path, (global_dir() / "first.md").string());
  reg_ = reopened();
  auto listed = list(Level::kGlobal);
  ASSERT_EQ(ids(listed), (std::vector<std::string>{"other", "renamed"}));
  EXPECT_FALSE(listed[1].enabled);

  for (const char* taken : {"Other", "OTHER", "other"}) {
    auto e = reg_.update("renamed", input(taken));
    ASSERT_FALSE(e) << taken;
    EXPECT_EQ(e.error().message,
              "SKILL_INVALID: a skill with this name already exists at this level");
  }
  EXPECT_EQ(test_files::read(global_dir() / "first.md"), doc("Renamed"));
}

TEST_F(SkillWrites, RemoveFolderSkill) {
  put_global("review/SKILL.md", doc("Review"));
  put_global("review/notes.txt", "notes");
  ASSERT_TRUE(reg_.set_enabled("review", false, Level::kGlobal, std::nullopt));
  auto r = reg_.remove("review", std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_FALSE(fs::exists(global_dir() / "review/SKILL.md"));
  EXPECT_EQ(test_files::read(global_dir() / "review/notes.txt"), "notes");
  EXPECT_TRUE(reg_.state().values().empty());  // pruned
  auto again = reg_.remove("review", std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(SkillWrites, RemoveLinkedFolderKeepsTheSource) {
  test_files::write(tmp("mine/tool/SKILL.md"), doc("Tool"));
  test_files::write(tmp("mine/tool/run.sh"), "echo");
  fs::create_directories(global_dir());
  fs::create_symlink(tmp("mine/tool"), global_dir() / "tool");
  auto r = reg_.remove("tool", Level::kGlobal, std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(fs::exists(fs::symlink_status(global_dir() / "tool")));
  EXPECT_EQ(test_files::read(tmp("mine/tool/SKILL.md")), doc("Tool"));
  EXPECT_EQ(test_files::read(tmp("mine/tool/run.sh")), "echo");
}

TEST_F(SkillWrites, FailedDeleteIsAnError) {
  put_global("stuck.md", doc("Stuck"));
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kRemove, EACCES, "stuck.md");
    auto r = reg_.remove("stuck", std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "remove " + (global_dir() / "stuck.md").string() + ": Permission denied (os error 13)");
  }
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"stuck"});
}

TEST_F(SkillWrites, DocumentsAreReplacedWhole) {
  put_global("w.md", doc("W"));
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kWrite, ENOSPC, "w.md");
    auto in = input("W");
    in.body = "a new body";
    auto r = reg_.update("w", in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write " + (global_dir() / "w.md").string());
  }
  EXPECT_EQ(test_files::read(global_dir() / "w.md"), doc("W"));
  EXPECT_EQ(std::distance(fs::directory_iterator(global_dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace skills_test

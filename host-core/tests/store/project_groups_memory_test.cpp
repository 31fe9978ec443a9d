// Group memory, group instructions and the context a folder sees of its group, for stored and
// legacy groups, on a real database.
#include <gtest/gtest.h>

#include <string>

#include "projects_fixture.h"

namespace project_groups_memory_test {

using db::model::ProjectMemoryRecord;
using db::project_groups::ProjectGroupRecord;
using nlohmann::json;
using projects_test::error_of;
using projects_test::ok;
using projects_test::ProjectsTest;

namespace {
namespace pg = db::project_groups;
namespace repo = db::repositories;

TEST_F(ProjectsTest, StoredGroupMemory) {
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {folder("a")}));
  EXPECT_EQ(ok(pg::get_project_group_memory(db, g.id)), ProjectMemoryRecord{});

  ProjectMemoryRecord set = ok(pg::set_project_group_memory(
      db, g.id,
      json::parse(R"([{"id":" k ","title":" T ","content":" body "},{"id":"z","content":""}])")));
  EXPECT_EQ(set.content, "## T\n\nbody");
  ASSERT_TRUE(set.entries);
  EXPECT_EQ(set.entries->size(), 1u);
  EXPECT_EQ(ok(pg::get_project_group_memory(db, g.id)), set);
  EXPECT_EQ(raw_kv("projectGroupMemory", g.id),
            R"({"content":"## T\n\nbody","entries":[{"content":"body","id":"k","title":"T"}],)"
            R"("format":"entries-v1","updatedAt":)" +
                std::to_string(set.updated_at) + "}");
  // The group's folder keeps no memory of its own from this.
  EXPECT_EQ(raw_kv("projectMemory", folder("a")), "<none>");

  struct Case {
    json entries;
    std::string message;
  };
  const Case failures[] = {
      {json::object(), "project memory entries must be an array"},
      {json::parse(R"([{"content":"x"}])"), "project memory entry id required"},
      {json::array({{{"id", "a"}, {"content", std::string(32769, 'x')}}}),
       "project memory exceeds 32768 bytes"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(error_of(pg::set_project_group_memory(db, g.id, c.entries)), c.message);
  }
  EXPECT_EQ(ok(pg::get_project_group_memory(db, g.id)), set);  // unchanged by the failures
  EXPECT_TRUE(pg::set_project_group_memory(
      db, g.id, json::array({{{"id", "a"}, {"content", std::string(32768, 'x')}}})));
  // Ids are matched exactly (no trimming here).
  EXPECT_EQ(error_of(pg::get_project_group_memory(db, " " + g.id)), "project group not found");
  EXPECT_EQ(error_of(pg::set_project_group_memory(db, "nope", json::array())),
            "project group not found");
}

TEST_F(ProjectsTest, LegacyGroupMemoryIsTheFolderMemory) {
  const std::string a = folder("a");
  ok(repo::set_project_memory(db, a, "folder notes"));
  const std::string id = "legacy:" + a;
  EXPECT_EQ(ok(pg::get_project_group_memory(db, id)).content, "folder notes");
  ProjectMemoryRecord set =
      ok(pg::set_project_group_memory(db, id, json::parse(R"([{"id":"e","content":"entry"}])")));
  EXPECT_EQ(ok(repo::get_project_memory(db, a)), set);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE ns = 'projectGroupMemory'"), 0);
}

TEST_F(ProjectsTest, GroupInstructions) {
  const std::string a = folder("a");
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {a}));
  EXPECT_EQ(ok(pg::get_project_group_instructions(db, g.id)), "");

  const std::string exact(32768, 'i');
  EXPECT_EQ(ok(pg::set_project_group_instructions(db, g.id, "  keep blanks  ")), "  keep blanks  ");
  EXPECT_EQ(ok(pg::get_project_group_instructions(db, g.id)), "  keep blanks  ");
  EXPECT_EQ(ok(pg::set_project_group_instructions(db, g.id, exact)), exact);
  EXPECT_EQ(error_of(pg::set_project_group_instructions(db, g.id, exact + "i")),
            "project instructions exceed 32768 bytes");
  EXPECT_EQ(ok(pg::get_project_group_instructions(db, g.id)), exact);

  // A stored value of another shape reads as empty.
  put_raw_kv("projectGroupInstructions", g.id, R"({"content":5})");
  EXPECT_EQ(ok(pg::get_project_group_instructions(db, g.id)), "");

  const std::string b = folder("b");
  ok(repo::ensure_project(db, b, false));
  EXPECT_EQ(ok(pg::get_project_group_instructions(db, "legacy:" + b)), "");
  EXPECT_EQ(error_of(pg::set_project_group_instructions(db, "legacy:" + b, "")),
            "legacy project groups use folder instructions");
  EXPECT_EQ(error_of(pg::get_project_group_instructions(db, "nope")), "project group not found");
}

TEST_F(ProjectsTest, GroupContextOfAFolder) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string loose = folder("loose");
  ok(repo::ensure_project(db, loose, false));
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {a, b}));
  ok(pg::set_project_group_instructions(db, g.id, "be tidy"));
  ok(pg::set_project_group_memory(db, g.id, json::parse(R"([{"id":"m","content":"mem"}])")));

  auto context = ok(pg::project_group_context_for_path(db, link("b-link", b)));
  ASSERT_TRUE(context);
  EXPECT_EQ(context->group_id, g.id);
  EXPECT_EQ(context->roots, g.roots);
  EXPECT_EQ(context->instructions, "be tidy");
  EXPECT_EQ(context->memory, ok(pg::get_project_group_memory(db, g.id)));
  const std::string text = json(*context).dump(-1, ' ', false);
  EXPECT_EQ(text.substr(0, text.find("\"instructions\"")), R"({"groupId":")" + g.id + R"(",)");

  EXPECT_FALSE(ok(pg::project_group_context_for_path(db, loose)));  // legacy group: no context
  EXPECT_FALSE(ok(pg::project_group_context_for_path(db, "/never/seen")));
  EXPECT_FALSE(ok(pg::project_group_context_for_path(db, " ")));
}

}  // namespace

}  // namespace project_groups_memory_test

// Changing project groups on a real database: folder admission, create, rename, update (and the
// conversion of a legacy group), removing folders and deleting groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "projects_fixture.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace project_groups_edit_test {

using db::project_groups::ProjectGroupRecord;
using db::project_groups::ProjectGroupRoot;
using nlohmann::json;
using projects_test::error_of;
using projects_test::ok;
using projects_test::ProjectsTest;

namespace {
namespace pg = db::project_groups;
namespace repo = db::repositories;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ProjectGroupsTest : public ProjectsTest {
 protected:
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& g : ok(pg::list_project_groups(db))) ids.push_back(g.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  int64_t stored_groups() { return count("SELECT COUNT(*) FROM kv WHERE ns = 'projectGroups'"); }
  // Sets the stored record's updatedAt far in the past, so a rewrite is visible.
  void age(const std::string& id) {
    auto n = db.conn.execute(
        "UPDATE kv SET value_json = json_set(value_json, '$.updatedAt', 1) "
        "WHERE ns = 'projectGroups' AND key = ?1",
        id);
    ASSERT_TRUE(n) << n.error().message;
  }
};

TEST_F(ProjectGroupsTest, CreateAdmitsCanonicalFoldersOnce) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const int64_t before = db::now_ms();
  ProjectGroupRecord g =
      ok(pg::create_project_group(db, "  Team  ", {a, link("b-link", b), a + "/"}));
  EXPECT_TRUE(text::is_uuid_v4_text(g.id)) << g.id;
  EXPECT_EQ(g.name, "Team");
  EXPECT_EQ(g.primary_path, a);
  EXPECT_EQ(g.roots, (std::vector<ProjectGroupRoot>{{a, "a", 0}, {b, "b", 1}}));
  EXPECT_GE(g.created_at, before);
  EXPECT_EQ(g.updated_at, g.created_at);
  EXPECT_EQ(g.last_opened_at, g.created_at);
  EXPECT_FALSE(g.pinned);
  EXPECT_FALSE(g.legacy);
  EXPECT_TRUE(g.detached_paths.empty());
  // Stored as the record's JSON, keys sorted; the project rows exist; nothing else is listed.
  EXPECT_EQ(raw_kv("projectGroups", g.id), json(g).dump(-1, ' ', false));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{g.id});
  EXPECT_EQ(ok(pg::group_by_id(db, g.id)), g);
}

TEST_F(ProjectGroupsTest, NameRules) {
  const std::string a = folder("a");
  const std::string name80 = " " + repeat("\xC3\xA9", 80) + " ";  // 80 characters, 160 bytes
  const std::string name81 = repeat("x", 81);
  const std::pair<std::string, std::string> create_cases[] = {
      {name81, "project group name exceeds 80 characters"},
      {"   ", "project group name must not be blank"},
      {"", "project group name must not be blank"},
  };
  for (const auto& [name, message] : create_cases) {
    EXPECT_EQ(error_of(pg::create_project_group(db, name, {a})), message) << name;
  }
  EXPECT_EQ(stored_groups(), 0);
  ProjectGroupRecord g = ok(pg::create_project_group(db, name80, {a}));
  EXPECT_EQ(g.name, repeat("\xC3\xA9", 80));

  for (const std::string& name : {name81, std::string("  "), std::string()}) {
    EXPECT_EQ(error_of(pg::rename_project_group(db, g.id, name)), "project group name is invalid");
    EXPECT_EQ(error_of(pg::update_project_group(db, g.id, name, {a})),
              "project group name is invalid");
  }
  EXPECT_EQ(ok(pg::rename_project_group(db, " " + g.id + " ", name80)).name,
            repeat("\xC3\xA9", 80));
}

TEST_F(ProjectGroupsTest, FolderAdmissionFailuresWriteNothing) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string file = a + "/notes.txt";
  { std::ofstream(file) << "x"; }
  ProjectGroupRecord other = ok(pg::create_project_group(db, "Other", {b}));
  const int64_t rows_before = count("SELECT COUNT(*) FROM projects");
  const std::string missing = (tmp.path() / "missing").string();

  struct Case {
    std::vector<std::string> folders;
    std::string message;
  };
  const Case cases[] = {
      {{}, "project group requires at least one folder"},
      {{a, "  "}, "project group root path must not be blank"},
      {{a, file}, "project group root is not a directory: " + file},
      {{a, missing + "/"}, "project group root is not a directory: " + missing},
      {{"C:\\work\\"}, "project group root is not a directory: C:/work"},
      {{a, link("b-link", b)}, "folder already belongs to a project group: " + b},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(pg::create_project_group(db, "New", c.folders)), c.message);
  }
  EXPECT_EQ(stored_groups(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), rows_before);
  // The group being updated is no obstacle to itself.
  EXPECT_TRUE(pg::update_project_group(db, other.id, "Other", {b}));
}

TEST_F(ProjectGroupsTest, CreatingOverALegacyFolderAbsorbsIt) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  ok(repo::ensure_project(db, a, false));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"legacy:" + a});
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {b, a}));
  EXPECT_EQ(g.primary_path, b);
  EXPECT_EQ(listed_ids(), std::vector<std::string>{g.id});
}

TEST_F(ProjectGroupsTest, RenameLegacyRenamesTheProjectRow) {
  const std::string a = folder("a");
  ok(repo::ensure_project(db, a, false));
  ProjectGroupRecord before = *ok(pg::group_by_id(db, "legacy:" + a));
  ProjectGroupRecord renamed = ok(pg::rename_project_group(db, "  legacy:" + a + " ", " Shiny "));
  EXPECT_EQ(renamed.id, "legacy:" + a);
  EXPECT_EQ(renamed.name, "Shiny");
  EXPECT_EQ(renamed.updated_at, before.updated_at);
  EXPECT_EQ(ok(repo::get_project(db, ok(repo::ensure_project(db, a, false))))->name, "Shiny");
  EXPECT_EQ(ok(pg::group_by_id(db, "legacy:" + a))->name, "Shiny");
  EXPECT_EQ(stored_groups(), 0);
  EXPECT_EQ(error_of(pg::rename_project_group(db, "legacy:/nope", "x")), "project group not found");
}

TEST_F(ProjectGroupsTest, RenameStoredRewritesTheRecord) {
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {folder("a")}));
  age(g.id);
  ProjectGroupRecord renamed = ok(pg::rename_project_group(db, g.id, "H"));
  EXPECT_EQ(renamed.name, "H");
  EXPECT_GT(renamed.updated_at, 1);
  EXPECT_EQ(renamed.created_at, g.created_at);
  EXPECT_EQ(ok(pg::group_by_id(db, g.id)), renamed);
}

TEST_F(ProjectGroupsTest, UpdateLegacyWithItsOwnFolderOnlyRenames) {
  const std::string a = folder("a");
  ok(repo::ensure_project(db, a, false));
  ProjectGroupRecord g = ok(pg::update_project_group(db, "legacy:" + a, "Renamed", {a + "/"}));
  EXPECT_EQ(g.id, "legacy:" + a);
  EXPECT_EQ(g.name, "Renamed");
  EXPECT_TRUE(g.legacy);
  EXPECT_EQ(stored_groups(), 0);
  EXPECT_EQ(ok(pg::group_by_id(db, "legacy:" + a))->name, "Renamed");
}

TEST_F(ProjectGroupsTest, ConvertingALegacyGroupMergesFolderMemories) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string c = folder("c");
  ok(repo::set_project_memory(db, a, "plain notes"));
  ok(repo::set_project_memory_entries(
      db, b, json::parse(R"([{"id":"x","title":"X","content":"ex"},{"id":"y","content":"why"}])")));
  ok(repo::set_project_memory_entries(db, c, json::array()));  // an empty list contributes nothing
  ProjectGroupRecord legacy = *ok(pg::group_by_id(db, "legacy:" + a));

  ProjectGroupRecord g = ok(pg::update_project_group(db, "legacy:" + a, "Merged", {a, b, c}));
  EXPECT_TRUE(text::is_uuid_v4_text(g.id)) << g.id;
  EXPECT_FALSE(g.legacy);
  EXPECT_EQ(g.created_at, legacy.created_at);
  EXPECT_EQ(g.last_opened_at, legacy.last_opened_at);
  EXPECT_FALSE(ok(pg::group_by_id(db, "legacy:" + a)));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{g.id});

  auto memory = ok(pg::get_project_group_memory(db, g.id));
  ASSERT_TRUE(memory.entries);
  EXPECT_EQ(*memory.entries,
            (std::vector<db::model::ProjectMemoryEntryRecord>{{"root-0-legacy", "a", "plain notes"},
                                                              {"root-1-x", "X", "ex"},
                                                              {"root-1-y", "", "why"}}));
  EXPECT_EQ(memory.content, "## a\n\nplain notes\n\n## X\n\nex\n\nwhy");
  EXPECT_NE(raw_kv("projectGroupMemory", g.id).find(R"("format":"entries-v1")"), std::string::npos);
  // The folders keep their own memories.
  EXPECT_EQ(ok(repo::get_project_memory(db, a)).content, "plain notes");
}

TEST_F(ProjectGroupsTest, ConversionWithoutMemoriesWritesNoGroupMemory) {
  const std::string a = folder("a");
  ok(repo::ensure_project(db, a, false));
  ProjectGroupRecord g = ok(pg::update_project_group(db, "legacy:" + a, "G", {a, folder("b")}));
  EXPECT_EQ(raw_kv("projectGroupMemory", g.id), "<none>");
}

TEST_F(ProjectGroupsTest, DroppedFoldersDetachOrReturnAsLegacy) {
  const std::string a = folder("a");
  const std::string quiet = folder("quiet");
  const std::string busy = folder("busy");
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {a, quiet, busy}));
  put_session("s1", busy);

  ProjectGroupRecord dropped = ok(pg::update_project_group(db, g.id, "G", {a}));
  EXPECT_EQ(dropped.id, g.id);
  EXPECT_EQ(dropped.detached_paths, std::vector<std::string>{quiet});
  EXPECT_EQ(listed_ids(), sorted({"legacy:" + busy, g.id}));

  // Adding a detached folder back takes it out of detachedPaths.
  ProjectGroupRecord back = ok(pg::update_project_group(db, g.id, "G", {quiet, a}));
  EXPECT_TRUE(back.detached_paths.empty());
  EXPECT_EQ(back.primary_path, quiet);
  EXPECT_EQ(back.roots, (std::vector<ProjectGroupRoot>{{quiet, "quiet", 0}, {a, "a", 1}}));
}

TEST_F(ProjectGroupsTest, UpdateWithNothingNewStillRewrites) {
  const std::string a = folder("a");
  const std::string d = folder("d");
  ProjectGroupRecord other = ok(pg::create_project_group(db, "Other", {folder("o"), d}));
  ok(pg::update_project_group(db, other.id, "Other", {folder("o")}));  // d is now detached there
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {a}));
  age(g.id);
  ProjectGroupRecord same = ok(pg::update_project_group(db, g.id, "G", {a}));
  EXPECT_GT(same.updated_at, 1);
  // A folder detached from another group is admitted as a root.
  ProjectGroupRecord with_d = ok(pg::update_project_group(db, g.id, "G", {a, d}));
  EXPECT_EQ(with_d.roots.size(), 2u);
  EXPECT_EQ(error_of(pg::update_project_group(db, "nope", "G", {a})), "project group not found");
  EXPECT_EQ(error_of(pg::update_project_group(db, g.id, "G", {})),
            "project group requires at least one folder");
}

TEST_F(ProjectGroupsTest, RemovingFolders) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string c = folder("c");
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {a, b, c}));
  ok(pg::set_project_group_instructions(db, g.id, "rules"));
  ok(pg::set_project_group_memory(db, g.id, json::parse(R"([{"id":"m","content":"mem"}])")));
  age(g.id);

  // Not a root (compared byte for byte), or a legacy group: unchanged.
  EXPECT_EQ(ok(pg::remove_project_from_group(db, g.id, a + "/"))->roots.size(), 3u);
  ok(repo::ensure_project(db, folder("solo"), false));
  const std::string solo_id = "legacy:" + folder("solo");
  EXPECT_EQ(ok(pg::remove_project_from_group(db, solo_id, folder("solo")))->id, solo_id);
  EXPECT_EQ(ok(pg::group_by_id(db, g.id))->updated_at, 1);

  auto after = ok(pg::remove_project_from_group(db, " " + g.id, a));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->primary_path, b);
  EXPECT_EQ(after->roots, (std::vector<ProjectGroupRoot>{{b, "b", 0}, {c, "c", 1}}));
  EXPECT_TRUE(after->detached_paths.empty());
  EXPECT_GT(after->updated_at, 1);
  // The removed folder is not detached: its project row lists it as a legacy group again.
  EXPECT_EQ(listed_ids(), sorted({"legacy:" + a, solo_id, g.id}));

  EXPECT_TRUE(ok(pg::remove_project_from_group(db, g.id, c)));
  EXPECT_FALSE(ok(pg::remove_project_from_group(db, g.id, b)));
  for (const char* ns : {"projectGroups", "projectGroupMemory", "projectGroupInstructions"}) {
    EXPECT_EQ(raw_kv(ns, g.id), "<none>") << ns;
  }
  EXPECT_EQ(error_of(pg::remove_project_from_group(db, g.id, b)), "project group not found");
}

TEST_F(ProjectGroupsTest, DeleteRemovesRecordMemoryAndInstructions) {
  ProjectGroupRecord g = ok(pg::create_project_group(db, "G", {folder("a")}));
  ok(pg::set_project_group_instructions(db, g.id, "rules"));
  ok(pg::set_project_group_memory(db, g.id, json::parse(R"([{"id":"m","content":"mem"}])")));
  ok(pg::delete_project_group_record(db, g.id));
  for (const char* ns : {"projectGroups", "projectGroupMemory", "projectGroupInstructions"}) {
    EXPECT_EQ(raw_kv(ns, g.id), "<none>") << ns;
  }
  ok(pg::delete_project_group_record(db, g.id));  // already gone: no error
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"legacy:" + folder("a")});
}

}  // namespace

}  // namespace project_groups_edit_test

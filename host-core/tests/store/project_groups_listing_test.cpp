// Project group listing: stored groups beside legacy one-folder groups, their order, the stored
// record reader and the lookups by id and by folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "projects_fixture.h"

namespace project_groups_listing_test {

using db::project_groups::group_from_value;
using db::project_groups::ProjectGroupRecord;
using nlohmann::json;
using projects_test::error_of;
using projects_test::ok;
using projects_test::ProjectsTest;

namespace {
namespace pg = db::project_groups;
namespace repo = db::repositories;

std::string compact(const json& v) { return v.dump(-1, ' ', false); }

// A stored record as the key-value table would hold it.
std::string stored_record(const std::string& id, const std::string& name,
                          const std::vector<std::string>& roots, bool pinned = false,
                          int64_t last_opened = 100,
                          const std::vector<std::string>& detached = {}) {
  json r = {{"id", id},
            {"name", name},
            {"primaryPath", roots.at(0)},
            {"createdAt", 1},
            {"updatedAt", 2},
            {"pinned", pinned},
            {"lastOpenedAt", last_opened},
            {"legacy", false},
            {"detachedPaths", detached}};
  r["roots"] = json::array();
  for (size_t i = 0; i < roots.size(); ++i) {
    r["roots"].push_back({{"path", roots[i]}, {"name", "n"}, {"position", i}});
  }
  return compact(r);
}

std::vector<std::string> ids_of(const std::vector<ProjectGroupRecord>& groups) {
  std::vector<std::string> ids;
  for (const auto& g : groups) ids.push_back(g.id);
  return ids;
}

TEST_F(ProjectsTest, EmptyDatabaseListsNoGroups) {
  EXPECT_TRUE(ok(pg::list_project_groups(db)).empty());
}

TEST_F(ProjectsTest, AProjectRowIsALegacyGroup) {
  put_project("/w/app", "My App", true, 777, 55);
  auto groups = ok(pg::list_project_groups(db));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(compact(json(groups[0])),
            R"({"createdAt":55,"detachedPaths":[],"id":"legacy:/w/app","lastOpenedAt":777,)"
            R"("legacy":true,"name":"My App","pinned":true,"primaryPath":"/w/app",)"
            R"("roots":[{"name":"My App","path":"/w/app","position":0}],"updatedAt":777})");
  EXPECT_EQ(ok(pg::group_by_id(db, "legacy:/w/app")), groups[0]);
  EXPECT_FALSE(ok(pg::group_by_id(db, " legacy:/w/app")));  // ids match exactly
  EXPECT_EQ(ok(pg::project_group_for_path(db, "/w/app/")), groups[0]);
  EXPECT_FALSE(ok(pg::stored_project_group_for_path(db, "/w/app")));
}

TEST_F(ProjectsTest, RootsAndDetachedPathsOfStoredGroupsAreNotListedAgain) {
  const std::string a = folder("a");
  const std::string b = folder("b");
  const std::string c = folder("c");
  const std::string loose = folder("loose");
  for (const auto& p : {a, b, c, loose}) ok(repo::ensure_project(db, p, false));
  // Stored paths are compared in canonical form: a root written through a link still hides the
  // legacy group of its target.
  const std::string b_link = link("b-link", b);
  put_raw_kv("projectGroups", "g1", stored_record("g1", "Group", {a, b_link}, false, 100, {c}));
  auto groups = ok(pg::list_project_groups(db));
  std::vector<std::string> ids = ids_of(groups);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"g1", "legacy:" + loose}));
}

TEST_F(ProjectsTest, ListingOrderOfGroups) {
  // Equal pin state and last-opened time sort by lower-cased name; equal names keep stored
  // groups (in id order) before legacy ones.
  put_raw_kv("projectGroups", "k2", stored_record("k2", "same", {"/s/k2"}, false, 500));
  put_raw_kv("projectGroups", "k1", stored_record("k1", "same", {"/s/k1"}, false, 500));
  put_raw_kv("projectGroups", "pin", stored_record("pin", "zzz", {"/s/pin"}, true, 1));
  put_raw_kv("projectGroups", "beta", stored_record("beta", "Beta", {"/s/beta"}, false, 500));
  put_raw_kv("projectGroups", "new", stored_record("new", "new", {"/s/new"}, false, 900));
  put_project("/l/same", "same", false, 500);
  put_project("/l/alpha", "alpha", false, 500);
  put_project("/l/sam", "SAM", false, 500);  // a prefix of "same" sorts first
  put_project("/l/old", "old", false, 10);
  put_project("/l/pinned", "Pinned", true, 5);
  put_project("/l/eacute", "\xC3\x89t\xC3\xA9", false, 500);  // "Été" lower-cases to "été"

  EXPECT_EQ(ids_of(ok(pg::list_project_groups(db))),
            (std::vector<std::string>{"legacy:/l/pinned", "pin", "new", "legacy:/l/alpha", "beta",
                                      "legacy:/l/sam", "k1", "k2", "legacy:/l/same",
                                      "legacy:/l/eacute", "legacy:/l/old"}));
}

TEST(GroupFromValue, ReadsAndChecksStoredRecords) {
  const std::string good =
      R"({"id":"g","name":"G","primaryPath":"/a","roots":[{"path":"/a","name":"a","position":0}],)"
      R"("createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3)";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {good + "}", ""},
      {good + R"(,"legacy":true,"detachedPaths":["/x"],"future":{"k":[1]}})", ""},
      {"  " + good + "}\n", ""},
      {good + "} x", "trailing characters at line 1 column 150"},
      {R"({"name":"G"})", "missing field `id` at line 1 column 12"},
      {good + R"(,"legacy":null})", "invalid type: null, expected a boolean at line 1 column 161"},
      {R"({"id":" ","name":"G","primaryPath":"/a","roots":[{"path":"/a","name":"a","position":0}],)"
       R"("createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "project group record is missing an id or name"},
      {R"({"id":"g","name":"","primaryPath":"/a","roots":[{"path":"/a","name":"a","position":0}],)"
       R"("createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "project group record is missing an id or name"},
      {R"({"id":"g","name":"G","primaryPath":"/a","roots":[],)"
       R"("createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "project group record must contain a primary root"},
      {R"({"id":"g","name":"G","primaryPath":" ","roots":[{"path":" ","name":"a","position":0}],)"
       R"("createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "project group record must contain a primary root"},
      {R"({"id":"g","name":"G","primaryPath":"/b","roots":[{"path":"/a","name":"a","position":0},)"
       R"({"path":"/b","name":"b","position":1}],"createdAt":1,"updatedAt":2,"pinned":false,)"
       R"("lastOpenedAt":3})",
       "project group primary root must be first"},
  };
  for (const auto& c : cases) {
    auto r = group_from_value(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.text;
    }
  }
  auto full = group_from_value(cases[1].text);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->legacy);
  EXPECT_EQ(full->detached_paths, (std::vector<std::string>{"/x"}));
  auto defaults = group_from_value(cases[0].text);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->legacy);
  EXPECT_TRUE(defaults->detached_paths.empty());
}

TEST_F(ProjectsTest, AnUnreadableRecordFailsEveryLookupUntilDeleted) {
  put_project("/w/app", "app", false, 1);
  put_raw_kv("projectGroups", "bad",
             R"({"id":"bad","name":"B","primaryPath":"/b","roots":[{"path":"/a","name":"a",)"
             R"("position":0}],"createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})");
  const std::string message = "project group primary root must be first";
  EXPECT_EQ(error_of(pg::list_project_groups(db)), message);
  EXPECT_EQ(error_of(pg::group_by_id(db, "legacy:/w/app")), message);
  EXPECT_EQ(error_of(pg::project_group_for_path(db, "/w/app")), message);
  EXPECT_EQ(error_of(pg::get_project_group_memory(db, "legacy:/w/app")), message);
  ok(pg::delete_project_group_record(db, "bad"));
  EXPECT_EQ(ok(pg::list_project_groups(db)).size(), 1u);
}

TEST_F(ProjectsTest, AStoredRootWithoutCanonicalFormFailsTheListing) {
  put_raw_kv("projectGroups", "g",
             R"({"id":"g","name":"G","primaryPath":"/a","roots":[{"path":"/a","name":"a",)"
             R"("position":0},{"path":"  ","name":"b","position":1}],"createdAt":1,)"
             R"("updatedAt":2,"pinned":false,"lastOpenedAt":3,"detachedPaths":[" "]})");
  EXPECT_EQ(error_of(pg::list_project_groups(db)), "project group root path must not be blank");
}

TEST_F(ProjectsTest, LookupByFolderUsesTheCanonicalFormAndRootsOnly) {
  const std::string a = folder("a");
  const std::string d = folder("d");
  put_raw_kv("projectGroups", "g", stored_record("g", "G", {a}, false, 1, {d}));
  ok(repo::ensure_project(db, d, false));
  auto found = ok(pg::project_group_for_path(db, link("a-link", a) + "/"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "g");
  EXPECT_EQ(ok(pg::stored_project_group_for_path(db, a)), found);
  // A detached path belongs to no group, not even as a legacy one.
  EXPECT_FALSE(ok(pg::project_group_for_path(db, d)));
  EXPECT_FALSE(ok(pg::project_group_for_path(db, "   ")));
  EXPECT_FALSE(ok(pg::project_group_for_path(db, "/not/known")));
}

}  // namespace

}  // namespace project_groups_listing_test

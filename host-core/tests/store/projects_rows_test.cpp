// Project rows: registration by canonical path, touching, listing order, removal and the
// sessions of a project, on a real database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "projects_fixture.h"
#include "timestamps.h"

using db::model::ProjectRecord;
using projects_test::error_of;
using projects_test::ok;
using projects_test::ProjectsTest;

namespace {

TEST_F(ProjectsTest, EnsureCreatesOneRowPerCanonicalFolder) {
  const std::string app = folder("app");
  const std::string via_link = link("app-link", app);
  const int64_t before = db::now_ms();
  const int64_t id = ok(db.ensure_project(app, false));
  ProjectRecord row = *ok(db.get_project(id));
  EXPECT_EQ(row.path, app);
  EXPECT_EQ(row.name, "app");
  EXPECT_FALSE(row.pinned);
  EXPECT_GE(row.created_at, before);
  EXPECT_EQ(row.last_opened_at, row.created_at);

  // Every spelling of the same folder reaches the same row.
  for (const std::string& spelling : {app + "/", " " + app + " ", via_link, via_link + "/"}) {
    EXPECT_EQ(ok(db.ensure_project(spelling, false)), id) << spelling;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(ok(db.project_path(id)), app);
}

TEST_F(ProjectsTest, OnlyTouchMovesLastOpened) {
  const std::string app = folder("app");
  const int64_t id = ok(db.ensure_project(app, false));
  ok(db.conn.execute("UPDATE projects SET created_at = 10, last_opened_at = 20, name = 'kept'"));

  EXPECT_EQ(ok(db.ensure_project(app, false)), id);
  ProjectRecord untouched = *ok(db.get_project(id));
  EXPECT_EQ(untouched.created_at, 10);
  EXPECT_EQ(untouched.last_opened_at, 20);
  EXPECT_EQ(untouched.name, "kept");

  const int64_t before = db::now_ms();
  EXPECT_EQ(ok(db.ensure_project(app + "/", true)), id);
  ProjectRecord touched = *ok(db.get_project(id));
  EXPECT_EQ(touched.created_at, 10);
  EXPECT_EQ(touched.name, "kept");
  EXPECT_GE(touched.last_opened_at, before);
}

TEST_F(ProjectsTest, BlankPathsAreRefusedAndWriteNothing) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(error_of(db.ensure_project(blank, true)), "project path must not be blank");
    EXPECT_EQ(error_of(db.delete_project(blank)), "project path must not be blank");
    EXPECT_EQ(error_of(db.project_session_ids(blank)), "project path must not be blank");
    auto none = db::repositories::upsert_project_row(db.conn, blank, false);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(ProjectsTest, NamesOfUnusualFolders) {
  const int64_t root = ok(db.ensure_project("/", false));
  EXPECT_EQ(ok(db.get_project(root))->name, "workspace");
  const int64_t drive = ok(db.ensure_project("\\\\?\\C:\\work\\Velt App\\", false));
  EXPECT_EQ(ok(db.get_project(drive))->path, "C:/work/Velt App");
  EXPECT_EQ(ok(db.get_project(drive))->name, "Velt App");
  // The drive form with and without the extended-length prefix is one project.
  EXPECT_EQ(ok(db.ensure_project("C:/work/Velt App", false)), drive);
}

TEST_F(ProjectsTest, ListingOrder) {
  struct Row {
    const char* path;
    const char* name;
    bool pinned;
    int64_t last_opened;
  };
  const Row rows[] = {
      {"/p/old", "old", false, 100},       {"/p/beta", "Beta", false, 500},
      {"/p/alpha", "alpha", false, 500},   {"/p/pin-old", "zed", true, 50},
      {"/p/pin-new", "Yak", true, 900},    {"/p/new", "new", false, 700},
      {"/p/Alpha2", "ALPHA2", false, 500},
  };
  for (const auto& r : rows) put_project(r.path, r.name, r.pinned, r.last_opened);
  std::vector<std::string> names;
  for (const auto& p : ok(db.list_projects())) names.push_back(p.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Yak", "zed", "new", "alpha", "ALPHA2", "Beta", "old"}));
}

TEST_F(ProjectsTest, MissingIdsGiveNone) {
  EXPECT_FALSE(ok(db.get_project(42)));
  EXPECT_FALSE(ok(db.project_path(42)));
}

TEST_F(ProjectsTest, DeleteKeepsSessionsAndMemory) {
  const std::string app = folder("app");
  ok(db.ensure_project(app, false));
  put_session("s1", app);
  ok(db.set_project_memory(app, "remember"));

  EXPECT_TRUE(ok(db.delete_project(app + "/")));
  EXPECT_FALSE(ok(db.delete_project(app)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(db_test::query_text(db.conn, "SELECT project_id FROM sessions WHERE id = 's1'"),
            "<null>");
  EXPECT_EQ(ok(db.get_project_memory(app)).content, "remember");
}

TEST_F(ProjectsTest, SessionIdsOfAProjectIncludeDeletedOnes) {
  const std::string app = folder("app");
  const std::string other = folder("other");
  ok(db.ensure_project(app, false));
  ok(db.ensure_project(other, false));
  put_session("a1", app);
  put_session("a2", app, /*deleted=*/true);
  put_session("o1", other);
  auto ids = ok(db.project_session_ids(link("app-link", app)));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(ok(db.project_session_ids("/never/registered")).empty());
}

TEST_F(ProjectsTest, RecordJsonHasIntegerTimesAndSortedKeys) {
  ProjectRecord r{7, "/w/app", "app", true, 1500, 2500};
  EXPECT_EQ(nlohmann::json(r).dump(-1, ' ', false),
            R"({"createdAt":1500,"id":7,"lastOpenedAt":2500,"name":"app","path":"/w/app",)"
            R"("pinned":true})");
}

}  // namespace

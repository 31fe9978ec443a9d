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
namespace repo = db::repositories;

TEST_F(ProjectsTest, EnsureCreatesOneRowPerCanonicalFolder) {
  const std::string app = folder("app");
  const std::string via_link = link("app-link", app);
  const int64_t before = db::now_ms();
  const int64_t id = ok(repo::ensure_project(db, app, false));
  ProjectRecord row = *ok(repo::get_project(db, id));
  EXPECT_EQ(row.path, app);
  EXPECT_EQ(row.name, "app");
  EXPECT_FALSE(row.pinned);
  EXPECT_GE(row.created_at, before);
  EXPECT_EQ(row.last_opened_at, row.created_at);

  // Every spelling of the same folder reaches the same row.
  for (const std::string& spelling : {app + "/", " " + app + " ", via_link, via_link + "/"}) {
    EXPECT_EQ(ok(repo::ensure_project(db, spelling, false)), id) << spelling;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(ok(repo::project_path(db, id)), app);
}

TEST_F(ProjectsTest, OnlyTouchMovesLastOpened) {
  const std::string app = folder("app");
  const int64_t id = ok(repo::ensure_project(db, app, false));
  ok(db.conn.execute("UPDATE projects SET created_at = 10, last_opened_at = 20, name = 'kept'"));

  EXPECT_EQ(ok(repo::ensure_project(db, app, false)), id);
  ProjectRecord untouched = *ok(repo::get_project(db, id));
  EXPECT_EQ(untouched.created_at, 10);
  EXPECT_EQ(untouched.last_opened_at, 20);
  EXPECT_EQ(untouched.name, "kept");

  const int64_t before = db::now_ms();
  EXPECT_EQ(ok(repo::ensure_project(db, app + "/", true)), id);
  ProjectRecord touched = *ok(repo::get_project(db, id));
  EXPECT_EQ(touched.created_at, 10);
  EXPECT_EQ(touched.name, "kept");
  EXPECT_GE(touched.last_opened_at, before);
}

TEST_F(ProjectsTest, BlankPathsAreRefusedAndWriteNothing) {
  for (const char* blank : {"", "   ", "\t\n"}) {
    EXPECT_EQ(error_of(repo::ensure_project(db, blank, true)), "project path must not be blank");
    EXPECT_EQ(error_of(repo::delete_project(db, blank)), "project path must not be blank");
    EXPECT_EQ(error_of(repo::project_session_ids(db, blank)), "project path must not be blank");
    auto none = db::repositories::upsert_project_row(db.conn, blank, false);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(ProjectsTest, NamesOfUnusualFolders) {
  const int64_t root = ok(repo::ensure_project(db, "/", false));
  EXPECT_EQ(ok(repo::get_project(db, root))->name, "workspace");
  const int64_t drive = ok(repo::ensure_project(db, "\\\\?\\C:\\work\\Velt App\\", false));
  EXPECT_EQ(ok(repo::get_project(db, drive))->path, "C:/work/Velt App");
  EXPECT_EQ(ok(repo::get_project(db, drive))->name, "Velt App");
  // The drive form with and without the extended-length prefix is one project.
  EXPECT_EQ(ok(repo::ensure_project(db, "C:/work/Velt App", false)), drive);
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
  for (const auto& p : ok(repo::list_projects(db))) names.push_back(p.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Yak", "zed", "new", "alpha", "ALPHA2", "Beta", "old"}));
}

TEST_F(ProjectsTest, MissingIdsGiveNone) {
  EXPECT_FALSE(ok(repo::get_project(db, 42)));
  EXPECT_FALSE(ok(repo::project_path(db, 42)));
}

TEST_F(ProjectsTest, DeleteKeepsSessionsAndMemory) {
  const std::string app = folder("app");
  ok(repo::ensure_project(db, app, false));
  put_session("s1", app);
  ok(repo::set_project_memory(db, app, "remember"));

  EXPECT_TRUE(ok(repo::delete_project(db, app + "/")));
  EXPECT_FALSE(ok(repo::delete_project(db, app)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(db_test::query_text(db.conn, "SELECT project_id FROM sessions WHERE id = 's1'"),
            "<null>");
  EXPECT_EQ(ok(repo::get_project_memory(db, app)).content, "remember");
}

TEST_F(ProjectsTest, SessionIdsOfAProjectIncludeDeletedOnes) {
  const std::string app = folder("app");
  const std::string other = folder("other");
  ok(repo::ensure_project(db, app, false));
  ok(repo::ensure_project(db, other, false));
  put_session("a1", app);
  put_session("a2", app, /*deleted=*/true);
  put_session("o1", other);
  auto ids = ok(repo::project_session_ids(db, link("app-link", app)));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(ok(repo::project_session_ids(db, "/never/registered")).empty());
}

TEST_F(ProjectsTest, RecordJsonHasIntegerTimesAndSortedKeys) {
  ProjectRecord r{7, "/w/app", "app", true, 1500, 2500};
  EXPECT_EQ(nlohmann::json(r).dump(-1, ' ', false),
            R"({"createdAt":1500,"id":7,"lastOpenedAt":2500,"name":"app","path":"/w/app",)"
            R"("pinned":true})");
}

}  // namespace

// Fixture of the project and project group tests: a real database in a temporary data root and
// real folders (and symbolic links) beside it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "db/model.h"
#include "db/project_group_memory.h"
#include "db/project_groups.h"
#include "db/project_memory.h"
#include "db/projects.h"
#include "db_test_util.h"

namespace projects_test {

// The value of a successful result; a failure fails the test with its message.
template <class T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected failure: " << r.error().message;
    return T{};
  }
  return std::move(*r);
}
inline void ok(Status s) {
  if (!s) ADD_FAILURE() << "unexpected failure: " << s.error().message;
}

// The message of a failed result ("<success>" when it did not fail).
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<success>") : r.error().message;
}

// The realpath of an existing path.
inline std::string real(const std::filesystem::path& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  EXPECT_NE(r, nullptr) << p;
  if (r == nullptr) return p.string();
  std::string out(r);
  ::free(r);
  return out;
}

class ProjectsTest : public ::testing::Test {
 protected:
  test_files::TempDir tmp;
  db::model::Database db = db_test::open_db(tmp / "tarn.sqlite");

  // Creates the folder `name` under the temporary root and returns its canonical path.
  std::string folder(const std::string& name) {
    auto p = tmp.path() / "folders" / name;
    std::filesystem::create_directories(p);
    return real(p);
  }
  // Creates a symbolic link `name` to `target` under the temporary root; returns the link path
  // as written (not resolved).
  std::string link(const std::string& name, const std::string& target) {
    auto p = tmp.path() / "links" / name;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_directory_symlink(target, p);
    return p.string();
  }

  // The stored `value_json` text, or "<none>".
  std::string raw_kv(std::string_view ns, std::string_view key) {
    auto st = db.conn.prepare("SELECT value_json FROM kv WHERE ns = ?1 AND key = ?2");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(ns, key));
    auto row = st->step();
    EXPECT_TRUE(row);
    if (!row || !*row) return "<none>";
    return std::string(st->column_text(0));
  }
  void put_raw_kv(std::string_view ns, std::string_view key, std::string_view value_json) {
    auto n = db.conn.execute(
        "INSERT INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, 0) "
        "ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json",
        ns, key, value_json);
    ASSERT_TRUE(n) << n.error().message;
  }
  int64_t count(const std::string& sql) { return db_test::query_int(db.conn, sql); }

  // A project row written directly, for ordering tests.
  void put_project(const std::string& path, const std::string& name, bool pinned,
                   int64_t last_opened, int64_t created = 1) {
    auto n = db.conn.execute(
        "INSERT INTO projects (path, name, pinned, created_at, last_opened_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        path, name, pinned, created, last_opened);
    ASSERT_TRUE(n) << n.error().message;
  }
  // A session attached to the project row of `path`.
  void put_session(const std::string& id, const std::string& path, bool deleted = false) {
    auto n = db.conn.execute(
        "INSERT INTO sessions (id, title, project_id, deleted_at, created_at, updated_at) "
        "VALUES (?1, 't', (SELECT id FROM projects WHERE path = ?2), ?3, 1, 1)",
        id, path, deleted ? std::optional<int64_t>(5) : std::optional<int64_t>());
    ASSERT_TRUE(n) << n.error().message;
  }
};

}  // namespace projects_test

// Shared helpers of the database tests: opening a database and small row writers. Temporary
// folders come from common/files.h (test_files::TempDir).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "db/model.h"

namespace db_test {

inline db::model::Database open_db(const std::filesystem::path& path) {
  auto db = db::model::Database::open(path);
  if (!db) ADD_FAILURE() << "open failed: " << db.error().message;
  return db ? std::move(*db) : db::model::Database();
}

inline void exec(db::Connection& conn, const std::string& sql) {
  auto s = conn.execute_batch(sql);
  ASSERT_TRUE(s) << sql << ": " << s.error().message;
}

inline int64_t query_int(db::Connection& conn, const std::string& sql) {
  auto v = conn.query_i64(sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  return v ? *v : -1;
}

inline std::string query_text(db::Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return {};
  auto r = st->step();
  EXPECT_TRUE(r && *r) << sql;
  if (!r || !*r) return {};
  if (st->is_null(0)) return "<null>";
  return std::string(st->column_text(0));
}

inline void add_session(db::Connection& conn, const std::string& id, const std::string& title = "t",
                        int64_t t = 1000) {
  auto n = conn.execute(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", id, title,
      t);
  ASSERT_TRUE(n) << n.error().message;
}

}  // namespace db_test

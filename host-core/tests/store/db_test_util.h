// Shared fixtures of the database tests: a temporary data root and small row writers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "db/model.h"

namespace db_test {

// A fresh folder under the system temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("velt-db-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db_path() const { return path_ / "tarn.sqlite"; }

 private:
  std::filesystem::path path_;
};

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

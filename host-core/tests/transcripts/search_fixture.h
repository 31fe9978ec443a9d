// A real database (and data root) with small writers for the rows session search reads.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/model.h"
#include "fixture.h"
#include "search/search.h"

namespace searchtest {

class SearchDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(root_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  int64_t add_project(const std::string& path, const std::string& name) {
    auto n = db_.conn.execute(
        "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES (?1, ?2, 0, 0)", path,
        name);
    EXPECT_TRUE(n) << n.error().message;
    return db_.conn.last_insert_rowid();
  }

  void add_session(const std::string& id, const std::string& title, int64_t updated_at,
                   std::optional<int64_t> project = std::nullopt, bool deleted = false) {
    auto n = db_.conn.execute(
        "INSERT INTO sessions (id, title, project_id, last_seq, created_at, updated_at, "
        "deleted_at) VALUES (?1, ?2, ?3, 0, 1000, ?4, ?5)",
        id, title, project, updated_at, deleted ? std::optional<int64_t>(5) : std::nullopt);
    ASSERT_TRUE(n) << n.error().message;
  }

  void add_message(const std::string& session, const std::string& id, int64_t seq,
                   const std::string& role, std::optional<std::string> text,
                   int64_t created_at = -1) {
    auto n = db_.conn.execute(
        "INSERT INTO messages (id, session_id, seq, role, text, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, session, seq, role, text, created_at < 0 ? seq * 1000 : created_at);
    ASSERT_TRUE(n) << n.error().message;
  }

  session_search::SearchPage search(const std::string& q, int64_t offset = 0, int64_t limit = 30,
                                    bool allow_prefilter = true) {
    auto page = session_search::search(db_, q, offset, limit, allow_prefilter);
    EXPECT_TRUE(page) << page.error().message;
    return page ? std::move(*page) : session_search::SearchPage{};
  }

  txtest::TempRoot root_;
  db::model::Database db_;
};

}  // namespace searchtest

// A real database file in a temporary folder, with helpers to read what the scheduled-task code
// stored.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "db/model.h"
#include "json/reader.h"

namespace scheduled_test {

class ScheduledDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::model::Database::open(tmp_.path() / "tarn.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
  }

  static json::Value params(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
  }

  // The stored configuration text of a task.
  std::string config_text(const std::string& id) {
    auto st = db_.conn.prepare("SELECT config_json FROM scheduled_tasks WHERE id = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(id));
    auto row = st->step();
    if (!row || !*row) return "<no row>";
    return *st->get_text(0);
  }
  json::Value config(const std::string& id) { return *json::parse(config_text(id)); }

  void insert_task(const std::string& id, const std::string& cadence, const std::string& config,
                   int64_t created, bool enabled = true) {
    auto done = db_.conn.execute(
        "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, enabled, "
        "created_at, updated_at) VALUES (?1, 't', 'p', ?2, ?3, ?4, ?5, ?5)",
        id, cadence, config, enabled, created);
    ASSERT_TRUE(done) << done.error().message;
  }

  test_files::TempDir tmp_{"velt-scheduled"};
  db::model::Database db_;
};

}  // namespace scheduled_test

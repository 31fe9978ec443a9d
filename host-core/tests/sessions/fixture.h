// A real database in a temporary data root, with writers for the rows and transcript lines the
// session tests start from.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log_capture.h"
#include "db/model.h"
#include "json/reader.h"
#include "sessions/records.h"
#include "transcripts/files.h"
#include "transcripts/records.h"
#include "transcripts/session_layout.h"

namespace sessions_test {

class SessionDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layout cache is process-wide and keyed by session id alone, while every test has a
    // data root of its own: forget what earlier tests cached under the ids tests reuse.
    for (const char* id : {"s", "a", "b", "c", "e", "h", "other", "lost", "gone", "ghost", "z"}) {
      sessions::invalidate_transcript_layout(id);
    }
    auto opened = db::model::Database::open(root_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  // A session row written directly (no transcript).
  void add_session(const std::string& id, const std::string& title = "t", int64_t updated_at = 1000,
                   bool deleted = false) {
    auto n = db_.conn.execute(
        "INSERT INTO sessions (id, title, created_at, updated_at, deleted_at) "
        "VALUES (?1, ?2, 1000, ?3, ?4)",
        id, title, updated_at, deleted ? std::optional<int64_t>(5000) : std::nullopt);
    ASSERT_TRUE(n) << n.error().message;
  }

  int64_t query_int(const std::string& sql) {
    auto v = db_.conn.query_i64(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }

  std::string query_text(const std::string& sql) {
    auto st = db_.conn.prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return {};
    auto r = st->step();
    EXPECT_TRUE(r && *r) << sql;
    if (!r || !*r) return {};
    if (st->is_null(0)) return "<null>";
    return std::string(st->column_text(0));
  }

  std::filesystem::path transcript(const std::string& id) const {
    return root_.path() / "sessions" / (id + ".jsonl");
  }

  test_files::TempDir root_{"velt-sessions"};
  db::model::Database db_;
};

inline json::Value J(const std::string& text) { return json::Value::parse(text); }

// A record with one text block.
inline transcripts::MessageRecord text_record(
    const std::string& id, const std::string& role, const std::string& text,
    const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  transcripts::MessageRecord r;
  r.id = id;
  r.role = role;
  r.blocks = json::Value::array({json::Value{{"type", "text"}, {"text", text}}});
  r.created_at = created_at;
  return r;
}

// A tool record with one tool_call block.
inline transcripts::MessageRecord tool_record(const std::string& id, const std::string& tool,
                                              const std::string& call_id,
                                              const std::string& text = "done") {
  transcripts::MessageRecord r;
  r.id = id;
  r.role = "tool";
  r.tool_name = tool;
  r.blocks =
      json::Value::array({json::Value{{"type", "tool_call"}, {"callId", call_id}, {"text", text}}});
  r.created_at = "2026-01-01T00:00:00.000Z";
  return r;
}

// A desktop message with only the fields every message has.
inline sessions::UiMessage ui(const std::string& id, const std::string& role,
                              const std::string& content,
                              const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  sessions::UiMessage m;
  m.id = id;
  m.role = role;
  m.content = content;
  m.created_at = created_at;
  return m;
}

// The same with `status` set (an assistant reply's "streaming").
inline sessions::UiMessage reply(const std::string& id, const std::string& content,
                                 std::optional<std::string> status,
                                 const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  sessions::UiMessage m = ui(id, "assistant", content, created_at);
  m.status = std::move(status);
  return m;
}

inline bool logged(const test_log::LogCapture& logs, const std::string& part) {
  return logs.text().find(part) != std::string::npos;
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

}  // namespace sessions_test

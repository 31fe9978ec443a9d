// Sessions with real transcripts and index rows, for the tests of revisions, replacement,
// truncation, forking and import: messages are appended through the session operations, and the
// helpers read back what a user of the session would see.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "fixture.h"
#include "platform/file.h"
#include "sessions/append.h"
#include "sessions/revisions.h"
#include "sessions/rewrite.h"
#include "transcripts/side_files.h"

namespace sessions_test {

class History : public SessionDb {
 protected:
  void append(const std::string& session, const sessions::UiMessage& m,
              std::optional<std::string> turn = std::nullopt) {
    auto s = sessions::append_message(db_, session, m, turn);
    ASSERT_TRUE(s) << error_of(s);
  }
  void turn(const std::string& id, const std::string& session,
            const std::string& status = "completed") {
    auto n = db_.conn.execute(
        "INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, 1)", id,
        session, status);
    ASSERT_TRUE(n) << n.error().message;
  }
  std::vector<sessions::UiMessage> live(const std::string& session = "s") {
    auto r = sessions::live_messages(db_, session);
    EXPECT_TRUE(r) << error_of(r);
    if (!r || !*r) return {};
    return **r;
  }
  // The live message ids, joined by blanks.
  std::string ids(const std::string& session = "s") {
    std::string out;
    for (const auto& m : live(session)) out += (out.empty() ? "" : " ") + m.id;
    return out;
  }
  // The index rows of the session as "id@seq/turn", by seq.
  std::string index(const std::string& session = "s") {
    auto st = db_.conn.prepare(
        "SELECT id, seq, COALESCE(turn_id, '-') FROM messages WHERE session_id = ?1 ORDER BY seq");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, session));
    std::string out;
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      out += (out.empty() ? "" : " ") + std::string(st->column_text(0)) + "@" +
             std::to_string(*st->get_i64(1)) + "/" + std::string(st->column_text(2));
    }
    return out;
  }
  int64_t last_seq(const std::string& session = "s") {
    return query_int("SELECT last_seq FROM sessions WHERE id = '" + session + "'");
  }
  std::string file(const std::string& name) {
    auto r = platform::read_file_if_exists(root_.path() / "sessions" / name);
    EXPECT_TRUE(r);
    return r && *r ? **r : std::string("<missing>");
  }
  // "index:active:count" of every revision of the root.
  std::string revisions(const std::string& root, const std::string& session = "s") {
    auto r = sessions::list_message_revisions(db_, session, root);
    EXPECT_TRUE(r) << error_of(r);
    std::string out;
    if (!r) return out;
    for (const auto& s : *r) {
      out += (out.empty() ? "" : " ") + std::to_string(s.revision_index) + ":" +
             (s.is_active ? "A" : "-") + ":" + std::to_string(s.message_count);
    }
    return out;
  }
};

// A user message that heads revisions of `root` and shows revision `active` of `count`.
inline sessions::UiMessage marked(sessions::UiMessage m, const std::string& root, int64_t count,
                                  int64_t active) {
  m.revision_root_id = root;
  m.revision_count = count;
  m.active_revision = active;
  return m;
}

}  // namespace sessions_test

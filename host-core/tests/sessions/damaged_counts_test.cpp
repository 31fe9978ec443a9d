// One count of a session's messages when one of its transcript lines is damaged after it was
// appended: the row's messageCount, the list, the window's paging, the whole read, messageAround
// on the damaged message and on its neighbours, the message search and the session search's
// context all hold the damaged message, which the reads show as "unreadable" in its place.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "search/search.h"
#include "sessions/message_index.h"
#include "sessions/message_search.h"
#include "sessions/read_window.h"
#include "sessions/recovery.h"
#include "sessions/rows.h"
#include "transcripts/session_layout.h"

namespace sessions_test {
namespace {

using sessions::SessionReadOptions;

const char* kCreated = "2026-01-01T00:00:00.000Z";

std::vector<std::string> ids_of(const std::vector<sessions::UiMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

class DamagedCounts : public SessionDb {
 protected:
  // Session "s" with m0..m3 appended as the desktop appends them (transcript line, index row,
  // last_seq); m2 holds the only "lantern".
  void four_messages() {
    add_session("s");
    const std::vector<std::string> texts = {"first question", "first answer", "lantern two",
                                            "last words"};
    for (size_t i = 0; i < texts.size(); ++i) {
      auto r = text_record("m" + std::to_string(i), i % 2 ? "assistant" : "user", texts[i]);
      auto s = sessions::append_record(db_, "s", kCreated, r, texts[i], std::nullopt);
      ASSERT_TRUE(s) << s.error().message;
    }
  }

  // Changes the transcript line of message `id` in place.
  void damage(const std::string& id, const std::function<void(std::string&)>& change) {
    std::string text = test_files::read(transcript("s"));
    const size_t at = text.find("\"id\":\"" + id + "\"");
    ASSERT_NE(at, std::string::npos);
    const size_t begin = text.rfind('\n', at) + 1;
    const size_t end = text.find('\n', at);
    std::string line = text.substr(begin, end - begin);
    change(line);
    text.replace(begin, end - begin, line);
    test_files::write(transcript("s"), text);
    sessions::invalidate_transcript_layout("s");
  }

  sessions::SessionDetail get(const SessionReadOptions& o) {
    auto d = sessions::get_session_with_options(db_, "s", o);
    EXPECT_TRUE(d && *d) << error_of(d);
    return d && *d ? std::move(**d) : sessions::SessionDetail{};
  }
};

TEST_F(DamagedCounts, EveryReaderCountsTheDamagedMessage) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
    std::string created_at;  // what can still be read of it
  };
  const std::vector<Case> cases = {
      {"a byte that is not UTF-8", [](std::string& l) { l[l.find("lantern")] = '\xff'; }, kCreated},
      {"a line cut short", [](std::string& l) { l.resize(l.find("lantern") + 4); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sessions::delete_session(db_, "s"));  // the previous case's
    four_messages();
    damage("m2", c.change);
    const std::vector<std::string> all = {"m0", "m1", "m2", "m3"};

    // The row and the list.
    auto summary = sessions::session_summary(db_, "s");
    ASSERT_TRUE(summary && *summary);
    EXPECT_EQ((*summary)->message_count, 4);
    auto list = sessions::list_sessions(db_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().message_count, 4);

    // The window's paging and the whole read hold it, in its place, as unreadable, with the text
    // its index row kept.
    auto window = get({.message_limit = 10});
    EXPECT_EQ(window.message_start, 0);
    EXPECT_EQ(window.message_end, 4);
    EXPECT_EQ(window.has_more_after, false);
    EXPECT_EQ(ids_of(window.messages), all);
    auto whole = get({});
    EXPECT_EQ(ids_of(whole.messages), all);
    for (const auto* d : {&window, &whole}) {
      ASSERT_EQ(d->messages.size(), 4u);
      const sessions::UiMessage& m = d->messages[2];
      EXPECT_EQ(m.status, std::optional<std::string>("unreadable"));
      EXPECT_EQ(m.role, "user");
      EXPECT_EQ(m.content, "lantern two");  // the text the index kept
      EXPECT_EQ(m.created_at, c.created_at);
      EXPECT_EQ(d->messages[1].status, std::nullopt);
      EXPECT_EQ(d->messages[3].content, "last words");
    }

    // messageAround finds it and its neighbours.
    const std::vector<std::pair<std::string, std::vector<std::string>>> around = {
        {"m1", {"m1", "m2"}}, {"m2", {"m2", "m3"}}, {"m3", {"m2", "m3"}}};
    for (const auto& [focus, shown] : around) {
      auto d = get({.message_limit = 2, .message_around = focus});
      EXPECT_EQ(ids_of(d.messages), shown) << focus;
    }
    auto focused = get({.message_limit = 4, .message_around = "m2", .content_limit = 100});
    EXPECT_EQ(ids_of(focused.messages), all);

    // Search reports the message the reads show, and its context shows it as unreadable.
    auto hits = sessions::search_messages(db_.conn, "lantern", 10);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_EQ(hits->front().message_id, "m2");
    auto page = session_search::search(db_, "lantern", 0, 10);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->hits.size(), 1u);
    EXPECT_EQ(page->hits[0].session.message_count, 4);
    EXPECT_EQ(page->hits[0].message_count, 1);
    ASSERT_EQ(page->hits[0].matches.size(), 1u);
    EXPECT_EQ(page->hits[0].matches[0].message_id, "m2");
    auto context =
        session_search::context(db_, "s", "m2", "lantern", session_search::Direction::kAround);
    ASSERT_TRUE(context && *context) << error_of(context);
    ASSERT_EQ((*context)->messages.size(), 4u);
    EXPECT_TRUE((*context)->messages[2].unreadable);
    EXPECT_EQ((*context)->messages[2].id, "m2");
    EXPECT_EQ((*context)->messages[2].content, "lantern two");
    EXPECT_FALSE((*context)->messages[1].unreadable);
    EXPECT_EQ(session_search::to_json((*context).value())["messages"][2]["status"], "unreadable");
  }
}

// A message whose newest line is damaged shows its last readable version; a damaged line that
// a readable one follows shows the readable one. Either way the message shows once.
TEST_F(DamagedCounts, AReadableVersionOfAMessageWinsOverItsDamagedLine) {
  four_messages();
  auto newer = text_record("m1", "assistant", "first answer, edited");
  ASSERT_TRUE(transcripts::append_message(db_.root, "s", kCreated, newer));
  std::string text = test_files::read(transcript("s"));
  text.back() = '\xff';  // the newest m1 line no longer reads (its line feed follows below)
  text += "\n";
  test_files::write(transcript("s"), text);
  sessions::invalidate_transcript_layout("s");
  auto d = get({.message_limit = 10});
  EXPECT_EQ(d.message_end, 5);
  EXPECT_EQ(ids_of(d.messages), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(d.messages[1].content, "first answer");
  EXPECT_EQ(d.messages[1].status, std::nullopt);

  // Damage the first m1 line and append a readable one: the readable one shows, in m1's place.
  damage("m1", [](std::string& l) { l[l.find("first")] = '\xfe'; });
  ASSERT_TRUE(transcripts::append_message(db_.root, "s", kCreated, newer));
  sessions::invalidate_transcript_layout("s");
  auto after = get({});
  EXPECT_EQ(ids_of(after.messages), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(after.messages[1].content, "first answer, edited");
}

// A session restored from its transcript counts its damaged message too: the row says what the
// reads show, though the damaged message gets no index row.
TEST_F(DamagedCounts, ARestoredSessionCountsItsDamagedMessage) {
  four_messages();
  damage("m2", [](std::string& l) { l[l.find("lantern")] = '\xff'; });
  auto removed = db_.conn.execute("DELETE FROM sessions WHERE id = 's'");
  ASSERT_TRUE(removed);
  auto restored = sessions::restore_orphaned_session(db_, "s");
  ASSERT_TRUE(restored && *restored) << error_of(restored);
  auto summary = sessions::session_summary(db_, "s");
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->message_count, 4);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE session_id = 's'"), 3);
  EXPECT_EQ(get({.message_limit = 10}).message_end, 4);
  EXPECT_EQ(get({}).messages.size(), 4u);

  // A message appended later takes the next number after them.
  auto next = text_record("m4", "assistant", "after the damage");
  ASSERT_TRUE(sessions::append_record(db_, "s", kCreated, next, "after the damage", std::nullopt));
  auto later = sessions::session_summary(db_, "s");
  ASSERT_TRUE(later && *later);
  EXPECT_EQ((*later)->message_count, 5);
}

}  // namespace
}  // namespace sessions_test

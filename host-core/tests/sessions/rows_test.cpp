// Session rows on a real database: creation, listing with derived titles, summaries, renames,
// deletion with its cascades and files, and the small per-row questions.
#include "sessions/rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "sessions/message_index.h"
#include "sessions/vocabulary.h"
#include "text/uuid.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/session_layout.h"

namespace sessions_test {
namespace {

using sessions::SessionCreateOptions;

class Rows : public SessionDb {
 protected:
  sessions::SessionSummary create(const SessionCreateOptions& o = {}) {
    auto s = sessions::create_session_with_options(db_, o);
    EXPECT_TRUE(s) << error_of(s);
    return s ? *s : sessions::SessionSummary{};
  }

  void add_message_row(const std::string& session, const std::string& id, int64_t seq,
                       const std::string& role, std::optional<std::string> text) {
    auto n = db_.conn.execute(
        "INSERT INTO messages (id, session_id, seq, role, text, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1000)",
        id, session, seq, role, text);
    ASSERT_TRUE(n) << n.error().message;
  }

  std::vector<sessions::SessionSummary> list() {
    auto l = sessions::list_sessions(db_);
    EXPECT_TRUE(l) << error_of(l);
    return l ? *l : std::vector<sessions::SessionSummary>{};
  }
};

TEST_F(Rows, CreateWithoutOptionsUsesTheDefaultsAndWritesNoTranscript) {
  const int64_t before = db::now_ms();
  auto s = create();
  EXPECT_TRUE(text::is_uuid_v4_text(s.id)) << s.id;
  EXPECT_EQ(s.title, "New task");
  EXPECT_EQ(s.mode, "agent");
  EXPECT_EQ(s.thinking_level, "off");
  EXPECT_EQ(s.permission_mode, "inherit");
  EXPECT_FALSE(s.project_path || s.model_id || s.provider_id);
  EXPECT_EQ(s.message_count, 0);
  EXPECT_FALSE(s.scheduled_run);
  EXPECT_EQ(s.created_at, s.updated_at);
  EXPECT_GE(db::ts_to_ms(s.created_at), before - 1);
  EXPECT_FALSE(std::filesystem::exists(transcript(s.id)));
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "sessions"));

  // The summary built from the values equals the row read back.
  auto read = sessions::session_summary(db_, s.id);
  ASSERT_TRUE(read && *read) << error_of(read);
  EXPECT_EQ(**read, s);
}

TEST_F(Rows, CreateStoresWhatItIsGiven) {
  auto s = create({.title = " ",
                   .mode = "goal",
                   .provider_id = "p",
                   .model_id = "m",
                   .thinking_level = "xhigh",
                   .permission_mode = "accept-edits"});
  EXPECT_EQ(s.title, " ");
  EXPECT_EQ(s.mode, "goal");
  EXPECT_EQ(s.provider_id, "p");
  EXPECT_EQ(s.model_id, "m");
  EXPECT_EQ(s.thinking_level, "xhigh");
  EXPECT_EQ(s.permission_mode, "accept-edits");
  EXPECT_EQ(query_text("SELECT title || '|' || provider_id || '|' || thinking_level FROM sessions"),
            " |p|xhigh");
  EXPECT_EQ(create({.title = ""}).title, "");
}

TEST_F(Rows, ModesAreNormalisedOnCreation) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "agent"}, {"agent", "agent"}, {"plan", "plan"},
      {"chat", "plan"},        {"goal", "goal"},   {"Plan", "agent"},
      {"GOAL", "agent"},       {"", "agent"},      {" plan", "agent"}};
  for (const auto& [given, stored] : cases) {
    auto s = create({.mode = given});
    EXPECT_EQ(s.mode, stored) << given.value_or("<none>");
    EXPECT_EQ(query_text("SELECT mode FROM sessions WHERE id = '" + s.id + "'"), stored);
    EXPECT_EQ(sessions::is_contract_mode(stored), stored != "agent");
  }
}

TEST_F(Rows, VocabularyFailuresWriteNothing) {
  const std::string levels =
      "thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit";
  const std::string modes = "permissionMode must be one of inherit, ask, accept-edits, auto";
  std::filesystem::create_directories(root_.path() / "proj");
  const std::string project = (root_.path() / "proj").string();
  EXPECT_EQ(error_of(sessions::create_session_with_options(
                db_, {.project_path = project, .thinking_level = "OFF"})),
            levels);
  EXPECT_EQ(error_of(sessions::create_session_with_options(
                db_, {.project_path = project, .permission_mode = "never"})),
            modes);
  EXPECT_EQ(error_of(sessions::create_session_with_options(db_, {.permission_mode = "Auto"})),
            modes);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 0);

  for (const char* level : {"off", "minimal", "low", "medium", "high", "xhigh", "max", "omit"})
    EXPECT_TRUE(sessions::validate_thinking_level(level)) << level;
  for (const char* mode : {"inherit", "ask", "accept-edits", "auto"})
    EXPECT_TRUE(sessions::validate_permission_mode(mode)) << mode;
  EXPECT_FALSE(sessions::is_valid_thinking_level(""));
  EXPECT_FALSE(sessions::is_valid_permission_mode("accept_edits"));
  EXPECT_EQ(sessions::default_thinking_level(), "off");
  EXPECT_EQ(sessions::default_permission_mode(), "inherit");
}

TEST_F(Rows, ProjectPathsFindOrCreateTheProjectWithoutTouchingItsOpenTime) {
  auto blank = create({.project_path = " \t "});
  EXPECT_FALSE(blank.project_path);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 0);

  std::filesystem::create_directories(root_.path() / "work");
  const std::string canonical = std::filesystem::canonical(root_.path() / "work").string();
  auto n = db_.conn.execute(
      "INSERT INTO projects (path, name, created_at, last_opened_at) VALUES (?1, 'work', 1, 42)",
      canonical);
  ASSERT_TRUE(n);
  auto s = create({.project_path = "  " + canonical + "/  "});
  EXPECT_EQ(s.project_path, canonical);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(query_int("SELECT last_opened_at FROM projects"), 42);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions WHERE project_id = "
                      "(SELECT id FROM projects)"),
            1);

  auto fresh = create({.project_path = (root_.path() / "other").string()});
  EXPECT_EQ(fresh.project_path, (root_.path() / "other").string());
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM projects"), 2);
  auto listed = sessions::session_summary(db_, fresh.id);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->project_path, fresh.project_path);

  // A project row that goes leaves the session without a project.
  ASSERT_TRUE(db_.conn.execute("DELETE FROM projects WHERE path = ?1", canonical));
  auto orphan = sessions::session_summary(db_, s.id);
  ASSERT_TRUE(orphan && *orphan);
  EXPECT_FALSE((*orphan)->project_path);
}

TEST_F(Rows, ListingIsNewestFirstAndHidesDeletedRowsThatAreStillCounted) {
  add_session("old", "Old", 1000);
  add_session("new", "New", 3000);
  add_session("gone", "Gone", 5000, /*deleted=*/true);
  add_session("mid", "Mid", 2000);
  std::vector<std::string> ids;
  for (const auto& s : list()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
  auto gone = sessions::session_summary(db_, "gone");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  auto count = sessions::session_count(db_);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 4);
  auto absent = sessions::session_summary(db_, "nope");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(Rows, SummaryShowsScheduledRunsAndStoredValuesAsTheyAre) {
  add_session("s");
  ASSERT_TRUE(db_.conn.execute_batch(
      "UPDATE sessions SET mode = 'chat', last_seq = 7 WHERE id = 's';"
      "INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) "
      "VALUES ('t', 'T', 'p', 1, 1);"
      "INSERT INTO task_runs (id, task_id, session_id, started_at) VALUES ('r', 't', 's', 1);"));
  auto s = sessions::session_summary(db_, "s");
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->scheduled_run);
  EXPECT_EQ((*s)->message_count, 7);
  EXPECT_EQ((*s)->mode, "chat");  // as stored
  auto mode = sessions::session_mode(db_, "s");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, "plan");  // normalised
  auto no_mode = sessions::session_mode(db_, "x");
  ASSERT_TRUE(no_mode);
  EXPECT_FALSE(*no_mode);
  auto permission = sessions::session_permission_mode(db_, "s");
  ASSERT_TRUE(permission);
  EXPECT_EQ(*permission, "inherit");
  EXPECT_FALSE(*sessions::session_permission_mode(db_, "x"));
  auto created = sessions::session_created_at(db_, "s");
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(error_of(sessions::session_created_at(db_, "missing")), "session not found: missing");
}

TEST_F(Rows, ListingDerivesTitlesFromTheFirstUserMessageAndStoresThem) {
  add_session("cjk", "新对话", 900);
  add_message_row("cjk", "a0", 1, "assistant", "assistant words");
  add_message_row("cjk", "u0", 2, "user", std::nullopt);
  add_message_row("cjk", "u1", 3, "user", "  alpha\n\nbeta   \t gamma ");
  add_message_row("cjk", "u2", 4, "user", "later");
  add_session("long", "New chat", 800);
  add_message_row("long", "l1", 1, "user", std::string(60, 'x'));
  add_session("blank", " ", 700);
  add_message_row("blank", "b1", 1, "user", "hello there");
  add_session("empty", "新建任务", 600);
  add_message_row("empty", "e1", 1, "user", " \n ");
  add_session("none", "New task", 500);
  add_session("kept", "New task and more", 400);
  add_message_row("kept", "k1", 1, "user", "should not be used");

  std::map<std::string, std::string> titles;
  for (const auto& s : list()) titles[s.id] = s.title;
  EXPECT_EQ(titles["cjk"], "alpha beta gamma");
  EXPECT_EQ(titles["long"], std::string(48, 'x') + "…");
  EXPECT_EQ(titles["blank"], "hello there");
  EXPECT_EQ(titles["empty"], "新建任务");
  EXPECT_EQ(titles["none"], "New task");
  EXPECT_EQ(titles["kept"], "New task and more");

  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'cjk'"), "alpha beta gamma");
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'long'"), std::string(48, 'x') + "…");
  // Stored without moving updated_at, so the order is unchanged.
  EXPECT_EQ(query_int("SELECT updated_at FROM sessions WHERE id = 'cjk'"), 900);
  EXPECT_EQ(query_int("SELECT updated_at FROM sessions WHERE id = 'long'"), 800);
  EXPECT_EQ(sessions::derive_title(std::string(48, 'y')), std::string(48, 'y'));
}

TEST_F(Rows, PagesOfTheListingJoinIntoTheWholeListing) {
  // Seven sessions, three of them at one instant (in the order they were added: f, c, d), one
  // deleted.
  for (auto [id, at] : {std::pair{"a", 500}, {"b", 900}, {"f", 700}, {"c", 700}, {"e", 100},
                        {"d", 700}, {"g", 300}})
    add_session(id, "t", at);
  add_session("x", "t", 800, /*deleted=*/true);
  std::vector<std::string> whole;
  for (const auto& s : list()) whole.push_back(s.id);
  EXPECT_EQ(whole, (std::vector<std::string>{"b", "f", "c", "d", "a", "g", "e"}));

  struct Case {
    int64_t offset;
    std::optional<int64_t> limit;
    std::vector<std::string> ids;
    bool more;
  };
  const Case cases[] = {
      {0, 3, {"b", "f", "c"}, true},  {3, 3, {"d", "a", "g"}, true},
      {6, 3, {"e"}, false},           {4, 3, {"a", "g", "e"}, false},
      {7, 3, {}, false},              {-2, 1, {"b"}, true},
      {0, 0, {}, true},               {2, std::nullopt, {"c", "d", "a", "g", "e"}, false},
      {0, INT64_MAX, {"b", "f", "c", "d", "a", "g", "e"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + (c.limit ? std::to_string(*c.limit) : "all"));
    auto page = sessions::read_session_page(db_.conn, c.offset, c.limit);
    ASSERT_TRUE(page) << error_of(page);
    std::vector<std::string> ids;
    for (const auto& s : page->sessions) ids.push_back(s.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(page->more, c.more);
  }
}

TEST_F(Rows, APageDerivesTitlesOnlyForItsSessionsAndNeverOverwritesALaterRename) {
  add_session("first", "New task", 900);
  add_message_row("first", "f1", 1, "user", "first words");
  add_session("second", "New task", 800);
  add_message_row("second", "s1", 1, "user", "second words");
  add_session("third", "New task", 700);
  add_message_row("third", "t1", 1, "user", "third words");

  auto page = sessions::read_session_page(db_.conn, 0, 2);
  ASSERT_TRUE(page) << error_of(page);
  ASSERT_EQ(page->sessions.size(), 2u);
  EXPECT_EQ(page->sessions[0].title, "first words");
  EXPECT_EQ(page->sessions[1].title, "second words");
  ASSERT_EQ(page->titles.size(), 2u);
  // Reading stored nothing.
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'first'"), "New task");

  // The user renames one session between the read and the store: the rename stays.
  ASSERT_TRUE(sessions::rename_session(db_, "second", "Chosen"));
  sessions::store_derived_titles(db_, page->titles);
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'first'"), "first words");
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'second'"), "Chosen");
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'third'"), "New task");
  EXPECT_EQ(query_int("SELECT updated_at FROM sessions WHERE id = 'first'"), 900);
}

// The title is derived on a snapshot and stored later: whatever happens to the first user
// message in between decides whether it is stored. Each case runs the read, the change, then
// the store, in that order.
TEST_F(Rows, ADerivedTitleIsStoredOnlyWhileItsFirstMessageIsUnchanged) {
  struct Case {
    std::string name;
    std::string change;  // SQL run between the read and the store; empty: nothing
    std::string title;   // the title stored afterwards
  };
  const std::vector<Case> cases = {
      {"nothing changed", "", "first words"},
      {"the first message edited", "UPDATE messages SET text = 'other words' WHERE id = 'm1'",
       "New task"},
      {"the first message cut off", "DELETE FROM messages WHERE id = 'm1'", "New task"},
      {"the first message replaced",
       "DELETE FROM messages WHERE id = 'm1'; INSERT INTO messages (id, session_id, seq, role, "
       "text, created_at) VALUES ('m1b', 's', 1, 'user', 'replacing words', 1000)",
       "New task"},
      {"an earlier user message added",
       "INSERT INTO messages (id, session_id, seq, role, text, created_at) "
       "VALUES ('m0', 's', 0, 'user', 'earlier words', 1000)",
       "New task"},
      {"a later message added",
       "INSERT INTO messages (id, session_id, seq, role, text, created_at) "
       "VALUES ('m3', 's', 3, 'user', 'later words', 1000)",
       "first words"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_.conn.execute_batch("DELETE FROM sessions"));
    add_session("s", "New task", 900);
    add_message_row("s", "m1", 1, "user", "first words");
    add_message_row("s", "m2", 2, "assistant", "an answer");
    auto page = sessions::read_session_page(db_.conn, 0, std::nullopt);
    ASSERT_TRUE(page) << error_of(page);
    ASSERT_EQ(page->sessions.size(), 1u);
    EXPECT_EQ(page->sessions[0].title, "first words");
    if (!c.change.empty()) {
      ASSERT_TRUE(db_.conn.execute_batch(c.change));
    }
    sessions::store_derived_titles(db_, page->titles);
    EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 's'"), c.title);
    EXPECT_EQ(query_int("SELECT updated_at FROM sessions WHERE id = 's'"), 900);
  }
  // After an edit, the next listing derives the title from the text as it is now.
  EXPECT_EQ(list().front().title, "first words");
  ASSERT_TRUE(db_.conn.execute_batch("UPDATE sessions SET title = 'New task'; "
                                     "UPDATE messages SET text = 'edited words' WHERE id = 'm1'"));
  EXPECT_EQ(list().front().title, "edited words");
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 's'"), "edited words");
}

TEST_F(Rows, RenameNormalisesAndKeepsUpdatedAt) {
  add_session("s", "t", 1234);
  add_session("d", "t", 1234, /*deleted=*/true);
  auto ok = sessions::rename_session(db_, "s", "  Hello  ");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 's'"), "Hello");
  EXPECT_EQ(query_int("SELECT updated_at FROM sessions WHERE id = 's'"), 1234);

  std::string cjk80, cjk81;
  for (int i = 0; i < 80; ++i) cjk80 += "题";
  cjk81 = cjk80 + "题";
  EXPECT_TRUE(*sessions::rename_session(db_, "s", cjk80));
  EXPECT_EQ(error_of(sessions::rename_session(db_, "s", cjk81)),
            "session title must be at most 80 characters");
  EXPECT_EQ(error_of(sessions::rename_session(db_, "s", " \n\t")),
            "session title must not be empty");
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 's'"), cjk80);

  auto absent = sessions::rename_session(db_, "nope", "x");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_TRUE(*sessions::rename_session(db_, "d", "Deleted too"));
  EXPECT_EQ(query_text("SELECT title FROM sessions WHERE id = 'd'"), "Deleted too");
}

TEST_F(Rows, DeleteRemovesTheRowItsCascadesAndItsFiles) {
  auto s = create();
  auto created = sessions::session_created_at(db_, s.id);
  ASSERT_TRUE(created);
  ASSERT_TRUE(sessions::append_record(db_, s.id, *created, text_record("m1", "user", "findme"),
                                      "findme", std::nullopt));
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO turns (id, session_id, started_at) VALUES ('turn', '" + s.id +
      "', 1);"
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, "
      "status, created_at, updated_at) VALUES ('p', '" +
      s.id +
      "', 'turn', 'c', 'x', "
      "'pending', 1, 1);"
      "INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) "
      "VALUES ('t', 'T', 'p', 1, 1);"
      "INSERT INTO task_runs (id, task_id, session_id, started_at) VALUES ('r', 't', '" +
      s.id + "', 1);"));
  const auto dir = root_.path() / "sessions";
  test_files::write(dir / (s.id + ".revisions.jsonl"), "{}\n");
  test_files::write(dir / (s.id + ".inflight.json"), "{}");
  auto cached = sessions::session_layout(root_.path(), s.id);
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->messages.size(), 1u);
  const size_t old_size = std::filesystem::file_size(transcript(s.id));
  // Another session's transcript must stay.
  test_files::write(dir / "other.jsonl", "x\n");

  auto deleted = sessions::delete_session(db_, s.id);
  ASSERT_TRUE(deleted) << error_of(deleted);
  EXPECT_TRUE(*deleted);
  for (const char* suffix : {".jsonl", ".revisions.jsonl", ".inflight.json"})
    EXPECT_FALSE(std::filesystem::exists(dir / (s.id + suffix))) << suffix;
  EXPECT_TRUE(std::filesystem::exists(dir / "other.jsonl"));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'findme'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM turns"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM plan_approvals"), 0);
  EXPECT_EQ(query_text("SELECT session_id FROM task_runs"), "<null>");

  // The cached layout went with the row: a new transcript of the same length under the same id
  // is read afresh instead of trusting the old offsets.
  std::string same_length = R"({"type":"session","pad":")";
  same_length += std::string(old_size - same_length.size() - 3, 'p') + "\"}\n";
  ASSERT_EQ(same_length.size(), old_size);
  test_files::write(dir / (s.id + ".jsonl"), same_length);
  auto layout = sessions::session_layout(root_.path(), s.id);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->messages.empty());

  // No row: false, and no file is touched.
  auto again = sessions::delete_session(db_, s.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_TRUE(std::filesystem::exists(dir / (s.id + ".jsonl")));
}

TEST_F(Rows, MessageOwner) {
  add_session("s");
  add_message_row("s", "m", 1, "user", "x");
  auto owner = sessions::message_owner(db_, "m");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "s");
  EXPECT_FALSE(*sessions::message_owner(db_, "other"));
}

TEST(Titles, NormalisingAndDefaultTitles) {
  EXPECT_EQ(*sessions::normalize_session_title("\u3000 x \n"), "x");
  for (const char* t : {"", "  ", "New task", " New chat ", "新对话", "新建任务"})
    EXPECT_TRUE(sessions::is_default_title(t)) << t;
  for (const char* t : {"new task", "New task!", "New  task", "新对话 1"})
    EXPECT_FALSE(sessions::is_default_title(t)) << t;
}

}  // namespace
}  // namespace sessions_test

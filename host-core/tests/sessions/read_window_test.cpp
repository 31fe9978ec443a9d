// The session read window on real transcripts: paging, anchors, repeated ids, display limits,
// navigation parents, compactions and plan history.
#include "sessions/read_window.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "json/writer.h"
#include "transcripts/session_layout.h"
#include "sessions/plans/repository.h"

namespace sessions_test {
namespace {

using sessions::SessionReadOptions;

class Window : public SessionDb {
 protected:
  // Writes the transcript line by line (no fsync needed for a fixture).
  void write_lines(const std::string& id, const std::vector<std::string>& lines) {
    auto header = transcripts::header_line(id, "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(header);
    std::string text = *header + "\n";
    for (const auto& l : lines) text += l + "\n";
    test_files::write(transcript(id), text);
    sessions::invalidate_transcript_layout(id);
  }

  static std::string line(const transcripts::MessageRecord& r) {
    auto l = transcripts::tagged("message", r);
    EXPECT_TRUE(l);
    return l ? *l : std::string();
  }

  static std::string compaction_line(const std::string& id, const std::string& through) {
    transcripts::CompactionRecord c;
    c.id = id;
    c.summary = "sum " + id;
    c.through_message_id = through;
    c.created_at = "t";
    auto l = transcripts::tagged("compaction", c);
    EXPECT_TRUE(l);
    return l ? *l : std::string();
  }

  // A session "s" with messages m0..m{n-1}.
  void fifty(int n = 50) {
    add_session("s");
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) {
      lines.push_back(line(text_record("m" + std::to_string(i), i % 2 ? "assistant" : "user",
                                       "text " + std::to_string(i))));
    }
    write_lines("s", lines);
  }

  sessions::SessionDetail get(const SessionReadOptions& o, const std::string& id = "s") {
    auto d = sessions::get_session_with_options(db_, id, o);
    EXPECT_TRUE(d) << error_of(d);
    EXPECT_TRUE(d && *d) << "no session";
    return d && *d ? **d : sessions::SessionDetail{};
  }

  static std::vector<std::string> ids(const sessions::SessionDetail& d) {
    std::vector<std::string> out;
    for (const auto& m : d.messages) out.push_back(m.id);
    return out;
  }
};

TEST_F(Window, PagingTable) {
  fifty();
  struct Case {
    std::string name;
    SessionReadOptions options;
    int start, end;
    bool before, after;
  };
  const std::vector<Case> cases = {
      {"newest", {.message_limit = 20}, 30, 50, true, false},
      {"before 30", {.message_limit = 20, .message_before = 30}, 10, 30, true, true},
      {"before 0", {.message_limit = 20, .message_before = 0}, 0, 0, false, true},
      {"before -5", {.message_limit = 20, .message_before = -5}, 0, 0, false, true},
      {"before 100", {.message_limit = 20, .message_before = 100}, 30, 50, true, false},
      {"around 5", {.message_limit = 20, .message_around = "m5"}, 0, 16, false, true},
      {"around last", {.message_limit = 20, .message_around = "m49"}, 30, 50, true, false},
      {"around 25", {.message_limit = 21, .message_around = "m25"}, 15, 36, true, true},
      {"limit 5000", {.message_limit = 5000}, 0, 50, false, false},
      {"limit 1", {.message_limit = 1}, 49, 50, true, false},
  };
  for (const auto& c : cases) {
    auto d = get(c.options);
    EXPECT_EQ(d.message_start, c.start) << c.name;
    EXPECT_EQ(d.message_end, c.end) << c.name;
    EXPECT_EQ(d.has_more_before, c.before) << c.name;
    EXPECT_EQ(d.has_more_after, c.after) << c.name;
    ASSERT_EQ(d.messages.size(), static_cast<size_t>(c.end - c.start)) << c.name;
    if (!d.messages.empty()) {
      EXPECT_EQ(d.messages.front().id, "m" + std::to_string(c.start)) << c.name;
      EXPECT_EQ(d.messages.back().id, "m" + std::to_string(c.end - 1)) << c.name;
    }
  }
  for (const SessionReadOptions& whole :
       {SessionReadOptions{}, SessionReadOptions{.message_limit = 0},
        SessionReadOptions{.message_limit = -3, .message_before = 10}}) {
    auto d = get(whole);
    EXPECT_EQ(d.messages.size(), 50u);
    EXPECT_FALSE(d.message_start || d.message_end || d.has_more_before || d.has_more_after);
    EXPECT_FALSE(sessions::to_json(d).contains("messageStart"));
  }
  EXPECT_EQ(get({}).messages[1].content, "text 1");
  EXPECT_EQ(get({}).summary.id, "s");
}

TEST_F(Window, AtMostOneThousandLines) {
  fifty(1200);
  auto d = get({.message_limit = 5000});
  EXPECT_EQ(d.message_start, 200);
  EXPECT_EQ(d.message_end, 1200);
  EXPECT_EQ(d.messages.size(), 1000u);
  EXPECT_EQ(d.has_more_before, true);
}

TEST_F(Window, MissingSessionsAndUnknownAnchorsGiveNone) {
  fifty();
  add_session("deleted", "t", 1000, /*deleted=*/true);
  for (const char* id : {"nope", "deleted"}) {
    auto d = sessions::get_session_with_options(db_, id, {.message_limit = 10});
    ASSERT_TRUE(d) << error_of(d);
    EXPECT_FALSE(*d) << id;
  }
  auto unknown =
      sessions::get_session_with_options(db_, "s", {.message_limit = 10, .message_around = "zz"});
  ASSERT_TRUE(unknown) << error_of(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(Window, MissingOrEmptyTranscriptsReadAsEmptyWindows) {
  add_session("empty");
  add_session("headless");
  write_lines("headless", {});
  for (const char* id : {"empty", "headless"}) {
    auto d = get({.message_limit = 10}, id);
    EXPECT_TRUE(d.messages.empty()) << id;
    EXPECT_EQ(d.message_start, 0);
    EXPECT_EQ(d.message_end, 0);
    EXPECT_EQ(d.has_more_before, false);
    EXPECT_EQ(d.has_more_after, false);
    EXPECT_EQ(sessions::to_json(d)["messages"], json::Value::array());
    auto whole = get({}, id);
    EXPECT_TRUE(whole.messages.empty());
  }
  auto around = sessions::get_session_with_options(db_, "empty",
                                                   {.message_limit = 10, .message_around = "m"});
  ASSERT_TRUE(around) << error_of(around);
  EXPECT_FALSE(*around);
}

TEST_F(Window, AnUpdatedMessageCountsPerLineAndShowsOnceWithItsLatestContent) {
  add_session("s");
  write_lines(
      "s", {line(text_record("a", "user", "first")), line(text_record("b", "assistant", "old")),
            line(text_record("c", "user", "third")), line(text_record("b", "assistant", "new"))});
  auto d = get({.message_limit = 10});
  EXPECT_EQ(d.message_end, 4);  // four lines
  EXPECT_EQ(ids(d), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d.messages[1].content, "new");
  // The anchor is the last line with the id.
  auto around = get({.message_limit = 2, .message_around = "b"});
  EXPECT_EQ(around.message_start, 2);
  EXPECT_EQ(around.message_end, 4);
  EXPECT_EQ(ids(around), (std::vector<std::string>{"c", "b"}));
  auto whole = get({});
  EXPECT_EQ(ids(whole), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Window, ContentLimitCutsEverythingButTheFocusedMessage) {
  add_session("s");
  const std::string long_text(300, 'L');
  auto focused = text_record("f", "assistant", long_text);
  focused.blocks.push_back(json::Value{{"type", "text"}, {"text", "!"}});
  auto tool = tool_record("t", "Bash", "c1", std::string(300, 'T'));
  write_lines("s", {line(text_record("u", "user", long_text)), line(focused), line(tool)});

  auto d = get({.message_limit = 10, .message_around = "f", .content_limit = 100});
  ASSERT_EQ(d.messages.size(), 3u);
  EXPECT_EQ(d.messages[0].content.size(), 100u);
  EXPECT_EQ(d.messages[1].content, long_text + "!");
  EXPECT_EQ(d.messages[2].content.size(), 100u);
  // A focused tool message has no index text and is cut like the rest.
  auto on_tool = get({.message_limit = 10, .message_around = "t", .content_limit = 100});
  EXPECT_EQ(on_tool.messages[2].content.size(), 100u);
  EXPECT_EQ(on_tool.messages[1].content.size(), 100u);
  // Without a content limit nothing is cut.
  EXPECT_EQ(get({.message_limit = 10}).messages[0].content, long_text);
}

TEST_F(Window, NavigationParentIsTheLastToolMessageOfTheParentCall) {
  add_session("s");
  auto child = text_record("child", "assistant", "inside");
  child.meta = J(R"({"parentToolCallId":"call-1"})");
  auto orphan = text_record("orphan", "assistant", "lost");
  orphan.meta = J(R"({"parentToolCallId":"call-9"})");
  write_lines("s", {line(tool_record("t-old", "Task", "call-1", "old result")),
                    line(tool_record("t-new", "Task", "call-1", std::string(200, 'R'))),
                    line(text_record("plain", "user", "hi")), line(child), line(orphan)});

  auto d = get({.message_limit = 2, .message_around = "child"});
  ASSERT_TRUE(d.navigation_parent);
  EXPECT_EQ(d.navigation_parent->id, "t-new");
  EXPECT_EQ(d.navigation_parent->content, std::string(200, 'R'));
  // The parent may lie outside the window; with a content limit it is cut too.
  auto cut = get({.message_limit = 1, .message_around = "child", .content_limit = 80});
  ASSERT_TRUE(cut.navigation_parent);
  EXPECT_EQ(cut.navigation_parent->content.size(), 80u);
  EXPECT_FALSE(get({.message_limit = 10, .message_around = "orphan"}).navigation_parent);
  EXPECT_FALSE(get({.message_limit = 10, .message_around = "plain"}).navigation_parent);
  EXPECT_FALSE(get({.message_limit = 10}).navigation_parent);
}

TEST_F(Window, CompactionsBeforeAndInsideTheWindow) {
  add_session("s");
  std::vector<std::string> lines;
  for (int i = 0; i < 10; ++i) {
    lines.push_back(line(text_record("m" + std::to_string(i), "user", "x")));
    if (i == 1) lines.push_back(compaction_line("c1", "m1"));
    if (i == 3) lines.push_back(compaction_line("c2", "m3"));
    if (i == 6) lines.push_back(compaction_line("c3", "m6"));
  }
  write_lines("s", lines);
  auto window = get({.message_limit = 4, .message_before = 8});  // m4..m7
  std::vector<std::string> got;
  for (const auto& c : window.compactions) got.push_back(c.id);
  EXPECT_EQ(got, (std::vector<std::string>{"c2", "c3"}));
  ASSERT_TRUE(window.compaction);
  EXPECT_EQ(window.compaction->id, "c3");

  auto whole = get({});
  EXPECT_EQ(whole.compactions.size(), 3u);
  EXPECT_EQ(whole.compaction->id, "c3");
  json::Value j = sessions::to_json(whole);
  EXPECT_EQ(j["compaction"], j["compactions"][2]);
  EXPECT_EQ(j["compaction"]["summary"], "sum c3");

  auto before_any = get({.message_limit = 1, .message_before = 1});  // m0 only
  EXPECT_TRUE(before_any.compactions.empty());
  EXPECT_FALSE(before_any.compaction);
}

class PlanHistory : public Window {
 protected:
  void add_proposal(const std::string& id, const std::string& call, const std::string& kind,
                    const std::string& status = "rejected") {
    auto n = db_.conn.execute(
        "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, kind, "
        "plan_json, title, question, status, created_at, updated_at) "
        "VALUES (?1, 's', 'turn', ?2, ?3, '# plan ' || ?1, 'T', 'Q?', ?4, 1000, 2000)",
        id, call, kind, status);
    ASSERT_TRUE(n) << n.error().message;
  }
};

TEST_F(PlanHistory, SupersededByALaterProposalOfTheSameKind) {
  add_session("s");
  add_proposal("p1", "c1", "plan");
  add_proposal("g1", "c2", "goal");
  add_proposal("p2", "c3", "plan");
  add_proposal("p3", "c4", "plan", "pending");
  add_proposal("x", "c-other", "plan");  // a later plan outside the window still supersedes
  write_lines(
      "s",
      {line(tool_record("t1", "SubmitPlan", "c1")), line(tool_record("t2", "SubmitGoal", "c2")),
       line(tool_record("t3", "SubmitPlan", "c3")), line(tool_record("t4", "SubmitPlan", "c4")),
       line(tool_record("t5", "Bash", "c-other")), line(text_record("u", "user", "SubmitPlan"))});
  auto d = get({.message_limit = 10});
  ASSERT_EQ(d.plan_history.size(), 4u);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : d.plan_history) got.emplace_back(e.proposal.id, e.superseded);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"p1", true}, {"g1", false}, {"p2", true}, {"p3", true}}));
  EXPECT_EQ(d.plan_history[1].proposal.kind, "goal");

  // Only the window's proposals are asked for.
  auto tail = get({.message_limit = 2, .message_before = 4});  // t3, t4
  ASSERT_EQ(tail.plan_history.size(), 2u);
  EXPECT_EQ(tail.plan_history[0].proposal.id, "p2");

  json::Value entry = sessions::to_json(d)["planHistory"][3];
  EXPECT_EQ(json::to_compact(entry),
            R"({"proposal":{"createdAt":"1970-01-01T00:00:01.000Z","id":"p3","kind":"plan",)"
            R"("markdown":"# plan p3","plan":"# plan p3","question":"Q?","sessionId":"s",)"
            R"("status":"pending","title":"T","toolCallId":"c4","turnId":"turn",)"
            R"("updatedAt":"1970-01-01T00:00:02.000Z","version":1},"superseded":true})");
}

TEST_F(PlanHistory, NoProposalInTheWindowMeansNoQuery) {
  fifty(5);
  // Without the table any query would fail; the read must not need it.
  ASSERT_TRUE(db_.conn.execute_batch("DROP TABLE plan_approvals"));
  auto d = get({.message_limit = 10});
  EXPECT_TRUE(d.plan_history.empty());
  EXPECT_FALSE(sessions::to_json(d).contains("planHistory"));
  // With a proposal in the window the failure is reported.
  write_lines("s", {line(tool_record("t1", "SubmitPlan", "c1"))});
  auto failed = sessions::get_session_with_options(db_, "s", {.message_limit = 10});
  EXPECT_FALSE(failed);
}

TEST_F(PlanHistory, ProposalRowsMapArtifactsAndOptionalColumns) {
  add_session("s");
  add_proposal("full", "c1", "goal", "approved");
  ASSERT_TRUE(db_.conn.execute_batch(
      "UPDATE plan_approvals SET expires_at = 3000, resolved_at = 4000, action = 'approve', "
      "target_permission_mode = 'auto', error_code = 'E', artifact_relative_path = '.tarn/g/a.md', "
      "artifact_sha256 = 'ab', artifact_size_bytes = -4, version = 3, execution_id = 'x', "
      "execution_state = 'queued', feedback = 'never shown' WHERE request_id = 'full'"));
  add_proposal("partial", "c2", "plan");
  ASSERT_TRUE(db_.conn.execute_batch(
      "UPDATE plan_approvals SET artifact_relative_path = 'a.md', artifact_sha256 = 'cd' "
      "WHERE request_id = 'partial'"));
  auto history = plans::repository::history_for_tool_calls(db_.conn, "s", {"c1", "c2", "none"});
  ASSERT_TRUE(history) << error_of(history);
  ASSERT_EQ(history->size(), 2u);
  const auto& full = (*history)[0].proposal;
  ASSERT_TRUE(full.artifact);
  EXPECT_EQ(full.artifact->size_bytes, 0u);
  EXPECT_EQ(full.plan, full.markdown);
  EXPECT_EQ(json::to_compact(plans::model::to_json(full)),
            R"({"action":"approve","artifact":{"relativePath":".tarn/g/a.md","sha256":"ab",)"
            R"("sizeBytes":0},"createdAt":"1970-01-01T00:00:01.000Z","errorCode":"E",)"
            R"("executionId":"x","executionState":"queued","expiresAt":"1970-01-01T00:00:03.000Z",)"
            R"("id":"full","kind":"goal","markdown":"# plan full","plan":"# plan full",)"
            R"("question":"Q?","resolvedAt":"1970-01-01T00:00:04.000Z","sessionId":"s",)"
            R"("status":"approved","targetPermissionMode":"auto","title":"T","toolCallId":"c1",)"
            R"("turnId":"turn","updatedAt":"1970-01-01T00:00:02.000Z","version":3})");
  EXPECT_FALSE((*history)[1].proposal.artifact);
  EXPECT_FALSE(plans::model::to_json((*history)[1].proposal).contains("artifact"));
  // Another session's proposals never show.
  auto other = plans::repository::history_for_tool_calls(db_.conn, "t", {"c1"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(PlanHistory, ANullKindCountsAsPlan) {
  // Older databases could hold a null kind; the history treats it as "plan".
  add_session("s");
  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TEMP TABLE plan_approvals AS SELECT * FROM main.plan_approvals WHERE 0;"));
  auto insert = [&](const std::string& id, const std::string& call,
                    std::optional<std::string> kind) {
    auto n = db_.conn.execute(
        "INSERT INTO temp.plan_approvals (request_id, session_id, turn_id, tool_call_id, kind, "
        "plan_json, title, question, status, created_at, updated_at, version) "
        "VALUES (?1, 's', 't', ?2, ?3, 'x', '', '', 'rejected', 1, 1, 1)",
        id, call, kind);
    ASSERT_TRUE(n) << n.error().message;
  };
  insert("a", "c1", std::nullopt);
  insert("b", "c2", "plan");
  insert("c", "c3", std::nullopt);
  auto history = plans::repository::history_for_tool_calls(db_.conn, "s", {"c1", "c2", "c3"});
  ASSERT_TRUE(history) << error_of(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].proposal.kind, "plan");
  EXPECT_TRUE((*history)[0].superseded);
  EXPECT_TRUE((*history)[1].superseded);
  EXPECT_FALSE((*history)[2].superseded);
}

}  // namespace
}  // namespace sessions_test

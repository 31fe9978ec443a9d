// Forking on a real database, real transcript files and a real scratch folder: new ids for
// messages, compactions and tool calls, what a running parent allows, titles, the pasted files a
// child takes along (and the links it refuses), and failures that leave no trace of the child.
#include "sessions/fork.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/file_faults.h"
#include "history_fixture.h"
#include "sessions/fork_files.h"
#include "text/uuid.h"
#include "transcripts/read.h"

namespace sessions_test {
namespace {

namespace fs = std::filesystem;
// The outcome's alternatives in their order in sessions::ForkOutcome.
enum class Kind { kForked, kNotFound, kRunning };
Kind kind_of(const sessions::ForkOutcome& o) { return static_cast<Kind>(o.index()); }

class Fork : public History {
 protected:
  void SetUp() override {
    History::SetUp();
    add_session("s", "Parent");
  }
  Result<sessions::ForkOutcome> fork(std::optional<std::string> through = std::nullopt,
                                           std::optional<std::string> title = std::nullopt) {
    return sessions::fork_session_through(db_, "s", title, through);
  }
  sessions::SessionDetail forked(std::optional<std::string> through = std::nullopt,
                                 std::optional<std::string> title = std::nullopt) {
    auto r = fork(std::move(through), std::move(title));
    EXPECT_TRUE(r) << error_of(r);
    EXPECT_TRUE(r && kind_of(*r) == Kind::kForked);
    if (!r || kind_of(*r) != Kind::kForked) return {};
    return std::get<sessions::SessionDetail>(*r);
  }
  fs::path pasted(const std::string& session = "s") {
    return root_.path() / "scratch" / session / "pasted";
  }
  void paste(const std::string& name, const std::string& content = "pasted bytes") {
    fs::create_directories(pasted());
    test_files::write(pasted() / name, content);
  }
  // Writes the parent's transcript from records (and index rows without turns).
  void transcript(const std::vector<transcripts::MessageRecord>& records,
                  const std::vector<transcripts::CompactionRecord>& compactions = {}) {
    ASSERT_TRUE(transcripts::write_transcript_with_compactions(
        root_.path(), "s", "2026-01-01T00:00:00.000Z", records, compactions));
    for (size_t i = 0; i < records.size(); ++i) {
      ASSERT_TRUE(
          db_.conn.execute("INSERT INTO messages (id, session_id, seq, role, created_at) VALUES "
                           "(?1, 's', ?2, ?3, 1)",
                           records[i].id, static_cast<int64_t>(i + 1), records[i].role));
    }
  }
  int64_t sessions_count() { return query_int("SELECT COUNT(*) FROM sessions"); }
};

TEST_F(Fork, AWholeForkCopiesEveryMessageWithNewIds) {
  ASSERT_TRUE(db_.conn.execute(
      "UPDATE sessions SET mode = 'plan', thinking_level = 'high', permission_mode = 'auto', "
      "provider_id = 'p', model_id = 'm', pinned = 1 WHERE id = 's'"));
  append("s", marked(ui("u1", "user", "question", "2026-01-01T00:00:01.000Z"), "u1", 2, 1));
  append("s", reply("a1", "answer", std::string("complete"), "2026-01-01T00:00:02.000Z"));
  append("s", ui("u2", "user", "more", "2026-01-01T00:00:03.000Z"));
  const std::string parent_bytes = file("s.jsonl");

  auto child = forked();
  const auto& summary = child.summary;
  EXPECT_TRUE(text::is_uuid_v4_text(summary.id)) << summary.id;
  EXPECT_EQ(summary.title, "Parent (branch)");
  EXPECT_EQ(summary.message_count, 3);
  EXPECT_EQ(summary.mode, "plan");
  EXPECT_EQ(summary.thinking_level, "high");
  EXPECT_EQ(summary.permission_mode, "auto");
  EXPECT_EQ(summary.created_at, summary.updated_at);
  ASSERT_EQ(child.messages.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user", "2026-01-01T00:00:01.000Z"},
      {"assistant", "2026-01-01T00:00:02.000Z"},
      {"user", "2026-01-01T00:00:03.000Z"}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(text::is_uuid_v4_text(child.messages[i].id));
    EXPECT_EQ(child.messages[i].role, expected[i].first);
    EXPECT_EQ(child.messages[i].created_at, expected[i].second);
  }
  EXPECT_FALSE(child.messages[0].revision_count) << "revision markers stay with the parent";
  EXPECT_FALSE(child.messages[0].active_revision);
  // What a later read of the child shows is what the fork answered.
  EXPECT_EQ(live(summary.id), child.messages);
  EXPECT_EQ(last_seq(summary.id), 3);
  EXPECT_EQ(query_text("SELECT provider_id || model_id || pinned || COALESCE(source, '-') "
                       "FROM sessions WHERE id = '" +
                       summary.id + "'"),
            "pm0-");
  EXPECT_EQ(index(summary.id), child.messages[0].id + "@0/- " + child.messages[1].id + "@1/- " +
                                   child.messages[2].id + "@2/-");
  EXPECT_EQ(file("s.jsonl"), parent_bytes);
  EXPECT_EQ(sessions::to_json(child)["messages"].size(), 3u);
}

TEST_F(Fork, ToolCallIdsAreMappedOncePerOldIdAndReviewsBecomeIrreversible) {
  transcripts::MessageRecord call1 = tool_record("t1", "Edit", "call-a");
  call1.blocks = J(
      R"([{"type":"tool_call","callId":"call-a","result":{"details":{"review":{"reversible":true,"snapshotId":"x"}}}}])");
  transcripts::MessageRecord call2 = tool_record("t2", "Edit", "call-a");
  call2.blocks =
      J(R"([{"type":"tool_call","callId":"call-a"},{"type":"note","toolCallId":"only-here"}])");
  transcripts::MessageRecord sys = text_record("a1", "assistant", "hi");
  sys.meta = J(
      R"({"modelSystem":{"afterMessageId":"gone","beforeMessageId":"t1","kind":"x"},"revisionRootId":"t1"})");
  transcripts::CompactionRecord compaction;
  compaction.id = "c1";
  compaction.summary = "s";
  compaction.through_message_id = "t2";
  compaction.first_kept_message_id = "t1";
  compaction.retained_tail = J(R"([{"callId":"call-a"}])");
  compaction.created_at = "2026-01-01T00:00:00.000Z";
  transcript({call1, call2, sys}, {compaction});

  auto child = forked();
  auto records = transcripts::read_transcript(root_.path(), child.summary.id);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  const auto& b1 = (*records)[0].blocks[0];
  const auto& b2 = (*records)[1].blocks;
  const std::string mapped = b1["callId"];
  EXPECT_TRUE(text::is_uuid_v4_text(mapped));
  EXPECT_EQ(b2[0]["callId"], mapped) << "one old id, one new id";
  EXPECT_TRUE(text::is_uuid_v4_text(b2[1]["toolCallId"].get<std::string>()));
  EXPECT_NE(b2[1]["toolCallId"], mapped);
  EXPECT_EQ(b1["result"]["details"]["review"]["reversible"], false);
  EXPECT_EQ(child.messages[0].tool_call_id, mapped);
  // modelSystem keeps only references to copied messages; revision markers go; empty meta goes.
  EXPECT_EQ(*(*records)[2].meta, json::Value::parse(R"({"modelSystem":{"beforeMessageId":")" +
                                                    (*records)[0].id + R"(","kind":"x"}})"));
  ASSERT_EQ(child.compactions.size(), 1u);
  const auto& c = child.compactions[0];
  EXPECT_NE(c.id, "c1");
  EXPECT_EQ(c.through_message_id, (*records)[1].id);
  EXPECT_EQ(c.first_kept_message_id, (*records)[0].id);
  EXPECT_EQ((*c.retained_tail)[0]["callId"], mapped);
  EXPECT_EQ(child.compaction, c);
}

TEST_F(Fork, ThroughAMessageKeepsOnlyWhatFits) {
  for (const char* id : {"m1", "m2", "m3"}) append("s", ui(id, "user", id));
  for (const auto& [id, through, first] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"late", "m3", "m1"}, {"kept", "m2", "elsewhere"}}) {
    transcripts::CompactionRecord c;
    c.id = id;
    c.summary = id;
    c.through_message_id = through;
    c.first_kept_message_id = first;
    c.created_at = "2026-01-01T00:00:00.000Z";
    ASSERT_TRUE(sessions::append_compaction(db_, "s", c));
  }
  auto child = forked(std::string(" m2 "));
  ASSERT_EQ(child.messages.size(), 2u);
  EXPECT_EQ(child.messages[1].content, "m2");
  ASSERT_EQ(child.compactions.size(), 1u);
  EXPECT_EQ(child.compactions[0].summary, "kept");
  EXPECT_FALSE(child.compactions[0].first_kept_message_id);
}

TEST_F(Fork, WhatARunningParentAllows) {
  append("s", ui("u1", "user", "q"));
  append("s", reply("done", "finished", std::string("complete")));
  sessions::UiMessage failed = reply("failed", "oops", std::nullopt);
  failed.is_error = true;
  append("s", failed);
  append("s", reply("streaming", "part", std::string("streaming")));
  append("s", reply("plain", "no status", std::nullopt));
  turn("t-run", "s", "running");
  append("s", ui("u2", "user", "now"), "t-run");
  append("s", reply("after", "finished too", std::string("complete")));
  struct Case {
    std::optional<std::string> through;
    Kind kind;
  } cases[] = {
      {std::string("done"), Kind::kForked},
      {std::string("plain"), Kind::kForked},
      {std::string("u1"), Kind::kRunning},
      {std::string("failed"), Kind::kRunning},
      {std::string("streaming"), Kind::kRunning},
      {std::string("after"), Kind::kRunning},
      {std::nullopt, Kind::kRunning},
      {std::string("  "), Kind::kRunning},
      {std::string("nosuch"), Kind::kNotFound},
  };
  for (const auto& c : cases) {
    auto r = fork(c.through);
    ASSERT_TRUE(r) << c.through.value_or("-") << ": " << error_of(r);
    EXPECT_EQ(kind_of(*r), c.kind) << c.through.value_or("-");
  }
  EXPECT_EQ(query_text("SELECT status FROM turns WHERE id = 't-run'"), "running");
  auto missing = sessions::fork_session_through(db_, "nosuch", std::nullopt, std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(kind_of(*missing), Kind::kNotFound);
}

TEST_F(Fork, Titles) {
  append("s", ui("u1", "user", "q"));
  const std::string long_title(150, 'x');
  struct Case {
    std::optional<std::string> title;
    std::string expected;
  } cases[] = {
      {long_title, std::string(100, 'x')},
      {std::string("  ") + std::string(99, 'y') + "é  ", std::string(99, 'y') + "é"},
      {std::string(""), "Parent (branch)"},
      {std::string(" \n "), "Parent (branch)"},
      {std::nullopt, "Parent (branch)"},
  };
  for (const auto& c : cases) EXPECT_EQ(forked(std::nullopt, c.title).summary.title, c.expected);
}

TEST_F(Fork, ReferencedPastedFilesAreCopiedAndPointedAt) {
  const std::string a = (pasted() / "a.txt").string();
  const std::string b = (pasted() / "b.txt").string();
  const std::string c = (pasted() / "c.txt").string();
  const std::string d = (pasted() / "d.txt").string();
  for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "unused.txt"}) paste(name, name);
  sessions::UiMessage tool = ui("t1", "tool", "");
  tool.tool_name = "Bash";
  tool.tool_call_id = "call";
  tool.tool_args = J(R"({"command":"cat \")" + a + R"(\""})");
  append("s", tool);
  append("s", ui("u1", "user", "see (" + b + "), then file=" + c + " and " + d + ".old"));

  auto child = forked();
  const fs::path copies = root_.path() / "scratch" / child.summary.id / "pasted";
  const std::string ca = (copies / "a.txt").string();
  const std::string cb = (copies / "b.txt").string();
  const std::string cc = (copies / "c.txt").string();
  EXPECT_EQ((*child.messages[0].tool_args)["command"], "cat \"" + ca + "\"");
  EXPECT_EQ(child.messages[1].content, "see (" + cb + "), then file=" + cc + " and " + d + ".old");
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    EXPECT_EQ(test_files::read(copies / name), name);
  }
  EXPECT_FALSE(fs::exists(copies / "d.txt")) << "a longer name is not a reference";
  EXPECT_FALSE(fs::exists(copies / "unused.txt"));
  // The stored child says the same; the parent still points at its own files.
  EXPECT_EQ(live(child.summary.id), child.messages);
  EXPECT_EQ(live("s")[1].content, "see (" + b + "), then file=" + c + " and " + d + ".old");
}

TEST_F(Fork, NothingReferencedOrNoPastedFolderCopiesNothing) {
  append("s", ui("u1", "user", "no files here"));
  auto first = forked();
  EXPECT_FALSE(fs::exists(root_.path() / "scratch" / first.summary.id));
  paste("unused.txt");
  auto second = forked();
  EXPECT_FALSE(fs::exists(root_.path() / "scratch" / second.summary.id));
}

TEST_F(Fork, LinksInThePastedFolderAreRefusedNeverFollowed) {
  test_files::TempDir outside("velt-outside");
  test_files::write(outside.path() / "secret.txt", "secret");
  fs::create_directories(outside.path() / "dir");
  test_files::write(outside.path() / "dir" / "x.txt", "x");

  // An entry that is a link to a file elsewhere.
  fs::create_directories(pasted());
  fs::create_symlink(outside.path() / "secret.txt", pasted() / "link.txt");
  append("s", ui("u1", "user", "read " + (pasted() / "link.txt").string()));
  const int64_t before = sessions_count();
  auto r = fork();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "referenced fork input is not a regular file");
  EXPECT_EQ(sessions_count(), before);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(root_.path() / "scratch"), fs::directory_iterator()), 1)
      << "only the parent's scratch folder";

  // A pipe in its place is refused too, and opening it never waits for a writer.
  fs::remove(pasted() / "link.txt");
  ASSERT_EQ(::mkfifo((pasted() / "link.txt").c_str(), 0600), 0);
  auto pipe = fork();
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, "referenced fork input is not a regular file");
  EXPECT_EQ(sessions_count(), before);

  // The pasted folder itself a link.
  fs::remove_all(pasted());
  fs::create_directory_symlink(outside.path() / "dir", pasted());
  ASSERT_TRUE(sessions::rewrite_transcript(
      db_, "s", {ui("u1", "user", "read " + (pasted() / "x.txt").string())}, {}));
  auto through_link = fork();
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message, "fork input directory is not a regular directory");
  EXPECT_EQ(sessions_count(), before);
}

TEST_F(Fork, AFailureAfterTheCopyLeavesNothing) {
  paste("a.txt");
  append("s", ui("u1", "user", "see " + (pasted() / "a.txt").string()));
  const int64_t before = sessions_count();
  auto leftovers = [&] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(root_.path() / "scratch"))
      n += e.path() != root_.path() / "scratch" / "s";
    for (const auto& e : fs::directory_iterator(root_.path() / "sessions")) {
      n += e.path().filename().string().rfind("s.", 0) != 0;
    }
    return n;
  };
  {
    // The child's transcript cannot be forced to the device (after the file was copied).
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kSync, EIO, ".jsonl.tmp");
    auto r = fork();
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(sessions_count(), before);
  EXPECT_EQ(leftovers(), 0u);

  // The index transaction fails.
  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TRIGGER refuse_child BEFORE INSERT ON messages WHEN NEW.session_id <> 's' "
      "BEGIN SELECT RAISE(FAIL, 'index refused'); END;"));
  auto r = fork();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "index refused");
  EXPECT_EQ(sessions_count(), before);
  EXPECT_EQ(leftovers(), 0u);
}

TEST(ForkReferences, WholeReferencesOnly) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"/p/a", "/q/a"},
      {"x /p/a y", "x /q/a y"},
      {"\"/p/a\"", "\"/q/a\""},
      {"'/p/a',", "'/q/a',"},
      {"(/p/a)", "(/q/a)"},
      {"k=/p/a;", "k=/q/a;"},
      {"@/p/a]", "@/q/a]"},
      {"[/p/a}", "[/q/a}"},
      {"`/p/a`", "`/q/a`"},
      {"{/p/a}", "{/q/a}"},
      {":/p/a\n", ":/q/a\n"},
      {"\u00a0/p/a\u3000", "\u00a0/q/a\u3000"},  // Unicode white space on both sides
      {"/p/a.bak", "/p/a.bak"},
      {"x/p/a", "x/p/a"},
      {"/p/a/b", "/p/a/b"},
      {"/p/a /p/a.x /p/a", "/q/a /p/a.x /q/a"},
      {"é/p/a", "é/p/a"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    const bool changed = sessions::fork_files::replace_reference(text, "/p/a", "/q/a");
    EXPECT_EQ(text, c.expected) << c.text;
    EXPECT_EQ(changed, c.text != c.expected) << c.text;
  }
}

}  // namespace
}  // namespace sessions_test

// Whole-transcript rewrites (truncation, replacement, revision activation, the review status
// update, the save of the active revision) on a device that fills up at every step, with a
// commit that fails on a full device, and with index statements refused: an error answer leaves
// every file of the sessions folder and every row as it was. Also: lines no reader can read are
// kept aside whole when a rewrite is kept, and a rewrite cut short is settled at start-up.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "history_fixture.h"
#include "platform/file.h"
#include "sessions/recovery.h"
#include "sessions/revisions.h"
#include "sessions/rewrite.h"
#include "sessions/session_change.h"
#include "sessions/truncate.h"
#include "transcripts/replace.h"

namespace sessions_test {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;

// A device that is full from the `full_from`th file step on (0: not by counting; make_full()
// fills it at once): opening a file for writing, writing, forcing and linking fail with ENOSPC.
// Renames, removals and cuts need no room and still work, as on a real full device.
class FullDisk : public platform::FileFaults {
 public:
  explicit FullDisk(int full_from) : full_from_(full_from), scope_(*this) {}
  void make_full() { full_ = true; }
  int steps() const { return steps_; }
  int inject(FileOp op, const fs::path&) override {
    const int n = ++steps_;
    if (full_from_ > 0 && n >= full_from_) full_ = true;
    if (!full_) return 0;
    const bool needs_room =
        op == FileOp::kOpen || op == FileOp::kWrite || op == FileOp::kSync || op == FileOp::kLink;
    return needs_room ? ENOSPC : 0;
  }

 private:
  const int full_from_;
  std::atomic<int> steps_{0};
  std::atomic<bool> full_{false};
  platform::ScopedFileFaults scope_;  // last: installed once the rest is ready
};

// The next commit fails, as on a full device, and the device is full from then on.
struct FailingCommit {
  FullDisk* disk = nullptr;
  bool armed = true;
  static int hook(void* self) {
    auto* c = static_cast<FailingCommit*>(self);
    if (!c->armed) return 0;
    c->armed = false;
    if (c->disk) c->disk->make_full();
    return 1;  // turns the COMMIT into a rollback
  }
};

class RewriteFaults : public History {
 protected:
  // A session `s` whose root user message (s-u1) shows revision 2 of 2 (revision 1 stored), a
  // tool message with a review, and a reply after the root.
  void build(const std::string& s) {
    add_session(s, "Session " + s);
    turn(s + "-t1", s);
    sessions::UiMessage tool = ui(s + "-tool", "tool", "");
    tool.tool_name = "Edit";
    tool.tool_call_id = s + "-call";
    tool.tool_result = J(R"({"details":{"review":{"snapshotId":"snap","status":"pending"}}})");
    append(s, ui(s + "-u0", "user", "start"));
    append(s, tool, s + "-t1");
    append(s, marked(ui(s + "-u1", "user", "question"), s + "-u1", 2, 2));
    append(s, reply(s + "-a1b", "second answer", std::nullopt), s + "-t1");
    auto saved = sessions::save_message_revision(
        db_, s, s + "-u1",
        {ui(s + "-u1", "user", "question"), reply(s + "-a1a", "first answer", std::nullopt)},
        false);
    ASSERT_TRUE(saved) << error_of(saved);
  }

  // Every file of the sessions folder (layout caches aside: reads write them) and every row a
  // rewrite touches.
  std::string state() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(root_.path() / "sessions")) {
      const std::string name = e.path().filename().string();
      if (name.find(".layout") != std::string::npos) continue;
      files[name] = file(name);
    }
    std::string out;
    for (const auto& [name, content] : files) out += "== " + name + "\n" + content;
    for (const char* sql :
         {"SELECT group_concat(session_id || '/' || id || '@' || seq || '/' || "
          "COALESCE(turn_id, '-'), ' ') FROM (SELECT * FROM messages ORDER BY session_id, seq)",
          "SELECT group_concat(id || ':' || last_seq, ' ') FROM sessions",
          "SELECT group_concat(root_user_id || '#' || revision_index || ':' || is_active || ':' || "
          "message_count, ' ') FROM (SELECT * FROM message_revisions ORDER BY 1, 2)",
          "SELECT group_concat(id || ':' || status, ' ') FROM turns",
          "SELECT group_concat(ns || '/' || key, ' ') FROM kv WHERE ns = 'transcriptRewrites'"}) {
      out += "\n" + query_text(std::string("SELECT COALESCE((") + sql + "), '')");
    }
    return out;
  }

  struct Op {
    std::string name;
    std::function<bool(const std::string&)> run;  // true: answered with success
  };
  std::vector<Op> ops() {
    return {
        {"truncate",
         [&](const std::string& s) {
           return sessions::truncate_from(db_, s, s + "-u1", std::nullopt).has_value();
         }},
        {"replace",
         [&](const std::string& s) {
           auto list = live(s);
           list.resize(2);  // drops the root: its live branch is archived first
           return sessions::rewrite_transcript(db_, s, list, {}).has_value();
         }},
        {"activate",
         [&](const std::string& s) {
           return sessions::activate_message_revision(db_, s, s + "-u1", 1, {}).has_value();
         }},
        {"review",
         [&](const std::string& s) {
           auto r = sessions::update_tool_review_state(db_, s, s + "-tool", "snap", "rolledBack");
           return r.has_value() && *r;
         }},
        {"saveActive",
         [&](const std::string& s) {
           auto r = sessions::save_active_branch_revision(db_, s);
           return r.has_value() && r->has_value();
         }},
    };
  }
};

TEST_F(RewriteFaults, ADeviceFullFromAnyStepLeavesTheSessionAsItWas) {
  for (const auto& op : ops()) {
    for (int k = 1;; ++k) {
      ASSERT_LT(k, 100) << op.name << " never succeeded";
      const std::string s = op.name + "-" + std::to_string(k);
      build(s);
      const std::string before = state();
      bool answered_ok = false;
      {
        FullDisk disk(k);
        answered_ok = op.run(s);
      }
      if (answered_ok) {
        EXPECT_GT(k, 3) << op.name << ": it writes files";
        break;
      }
      EXPECT_EQ(state(), before) << op.name << " on a device full from step " << k;
    }
  }
}

TEST_F(RewriteFaults, AFailedCommitOnAFullDeviceLeavesTheSessionAsItWas) {
  for (const auto& op : ops()) {
    const std::string s = op.name;
    build(s);
    const std::string before = state();
    {
      FullDisk disk(0);
      FailingCommit commit{&disk};
      sqlite3_commit_hook(db_.conn.handle(), &FailingCommit::hook, &commit);
      EXPECT_FALSE(op.run(s)) << op.name;
      sqlite3_commit_hook(db_.conn.handle(), nullptr, nullptr);
      EXPECT_FALSE(commit.armed) << op.name << " commits";
    }
    EXPECT_EQ(state(), before) << op.name;
    // With room again the same operation goes through, and leaves no second name behind.
    EXPECT_TRUE(op.run(s)) << op.name;
    EXPECT_FALSE(fs::exists(root_.path() / "sessions" / (s + ".jsonl.before-rewrite")));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM kv WHERE ns = 'transcriptRewrites'"), 0);
  }
}

TEST_F(RewriteFaults, ARefusedIndexStatementLeavesTheSessionAsItWas) {
  const std::vector<std::string> refusals = {
      "BEFORE INSERT ON messages", "BEFORE INSERT ON message_revisions",
      "BEFORE UPDATE ON message_revisions", "BEFORE UPDATE OF last_seq ON sessions"};
  int failures = 0;
  for (size_t i = 0; i < refusals.size(); ++i) {
    for (const auto& op : ops()) {
      const std::string s = op.name + "-r" + std::to_string(i);
      build(s);
      const std::string before = state();
      ASSERT_TRUE(db_.conn.execute("CREATE TRIGGER refuse " + refusals[i] +
                                   " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
      const bool answered_ok = op.run(s);
      ASSERT_TRUE(db_.conn.execute("DROP TRIGGER refuse"));
      if (answered_ok) continue;  // this operation does not run that statement
      ++failures;
      EXPECT_EQ(state(), before) << op.name << " " << refusals[i];
    }
  }
  EXPECT_GE(failures, 10);
}

TEST_F(RewriteFaults, ARefusedReplacementArchivesNothing) {
  build("s");
  build("other");
  const std::string before = state();
  auto list = live("s");
  list.resize(2);
  list.push_back(ui("other-u0", "user", "taken"));  // an id the other session's index holds
  auto r = sessions::rewrite_transcript(db_, "s", list, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "message id belongs to another session: other-u0");
  EXPECT_EQ(state(), before);
}

// A transcript line with a byte that is not UTF-8, and one that is not a readable record.
void damage(const fs::path& transcript) {
  std::ofstream out(transcript, std::ios::app | std::ios::binary);
  out << "{\"type\":\"message\",\"id\":\"bad-1\",\"role\":\"user\",\"blocks\":[{\"type\":\"text\","
         "\"text\":\"caf\xe9\"}],\"createdAt\":\"2026-01-01T00:00:00.000Z\"}\n"
      << "{\"type\":\"message\",\"id\":\"bad-2\"}\n";
}

TEST_F(RewriteFaults, LinesNoReaderCanReadAreKeptAsideWhenARewriteIsKept) {
  const std::vector<std::string> names = {"truncate", "replace", "activate"};
  for (const auto& op : ops()) {
    if (std::find(names.begin(), names.end(), op.name) == names.end()) continue;
    const std::string s = op.name;
    build(s);
    damage(transcript(s));
    const std::string damaged = file(s + ".jsonl");
    auto kept_aside = [&] {
      std::vector<std::string> found;
      for (const auto& e : fs::directory_iterator(root_.path() / "sessions")) {
        const std::string name = e.path().filename().string();
        if (name.rfind(s + ".jsonl.unreadable-lines-", 0) == 0) found.push_back(name);
      }
      return found;
    };

    // Failed: the transcript is back byte for byte, damaged lines and all, and nothing is aside.
    {
      FullDisk disk(0);
      FailingCommit commit{&disk};
      sqlite3_commit_hook(db_.conn.handle(), &FailingCommit::hook, &commit);
      EXPECT_FALSE(op.run(s)) << op.name;
      sqlite3_commit_hook(db_.conn.handle(), nullptr, nullptr);
    }
    EXPECT_EQ(file(s + ".jsonl"), damaged) << op.name;
    EXPECT_TRUE(kept_aside().empty()) << op.name;

    // Kept: the new transcript holds only readable lines; the earlier one is aside, whole.
    test_log::LogCapture logs;
    ASSERT_TRUE(op.run(s)) << op.name;
    const std::string now = file(s + ".jsonl");
    EXPECT_EQ(now.find("bad-"), std::string::npos) << op.name << ": " << now;
    auto aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u) << op.name;
    EXPECT_EQ(file(aside[0]), damaged) << op.name;
    EXPECT_TRUE(logged(logs, "transcript lines that could not be read kept aside")) << op.name;
    // A session's files go with it.
    transcripts::remove_session_files(root_.path(), s);
    EXPECT_TRUE(kept_aside().empty()) << op.name;
  }
}

TEST_F(RewriteFaults, AnUpdateOfOneLineCopiesDamagedLinesThroughInPlace) {
  // The root shows revision 2 of 1: saving the live branch as revision 2 changes its line.
  add_session("s", "Session");
  append("s", ui("s-u0", "user", "start"));
  append("s", marked(ui("s-u1", "user", "question"), "s-u1", 1, 2));
  append("s", reply("s-a1b", "second answer", std::nullopt));
  ASSERT_TRUE(sessions::save_message_revision(db_, "s", "s-u1", {ui("s-u1", "user", "question")},
                                              false));
  damage(transcript("s"));
  append("s", ui("s-u9", "user", "after the damage"));
  const std::string damaged = file("s.jsonl");
  auto r = sessions::save_active_branch_revision(db_, "s");
  ASSERT_TRUE(r && *r) << error_of(r);
  const std::string now = file("s.jsonl");
  // The root's line changed in place; the damaged lines stand where they stood.
  EXPECT_NE(now, damaged);
  EXPECT_EQ(now.substr(now.find("{\"type\":\"message\",\"id\":\"bad-1\"")),
            damaged.substr(damaged.find("{\"type\":\"message\",\"id\":\"bad-1\"")));
  for (const auto& e : fs::directory_iterator(root_.path() / "sessions")) {
    EXPECT_EQ(e.path().filename().string().find("unreadable"), std::string::npos);
  }
}

TEST_F(RewriteFaults, ARewriteCutShortIsSettledAtStartUp) {
  // The earlier transcript under its second name, with or without the marker its committed
  // index leaves; a second name that is the transcript itself; a marker without a second name.
  struct Case {
    std::string name;
    bool new_in_place, marked, unreadable;
    std::string transcript_after;  // "new" or "earlier"
  } cases[] = {
      {"crash before the commit", true, false, false, "earlier"},
      {"crash after the commit", true, true, false, "new"},
      {"committed, earlier lines unreadable", true, true, true, "new"},
      {"crash before the new file was in place", false, false, false, "earlier"},
  };
  for (const auto& c : cases) {
    const std::string s = "c" + std::to_string(&c - cases);
    build(s);
    if (c.unreadable) damage(transcript(s));
    const std::string earlier = file(s + ".jsonl");
    const fs::path side = root_.path() / "sessions" / (s + ".jsonl.before-rewrite");
    ASSERT_TRUE(platform::link_file(transcript(s), side));
    std::string now = earlier;
    if (c.new_in_place) {
      now = *transcripts::header_line(s, "2026-01-01T00:00:00.000Z") + "\n";
      ASSERT_TRUE(platform::replace_file(transcript(s), now));
    }
    if (c.marked) {
      ASSERT_TRUE(db_.kv_set("transcriptRewrites", s + ".jsonl.before-rewrite", J("true")));
    }
    ASSERT_TRUE(db_.kv_set("transcriptRewrites", "gone.jsonl.before-rewrite", J("true")));

    // Nothing takes a second name for a transcript of a session of its own.
    ASSERT_TRUE(db_.conn.execute("DELETE FROM messages WHERE session_id = ?1", s));
    ASSERT_TRUE(db_.conn.execute("DELETE FROM message_revisions WHERE session_id = ?1", s));
    ASSERT_TRUE(db_.conn.execute("DELETE FROM turns WHERE session_id = ?1", s));
    ASSERT_TRUE(db_.conn.execute("DELETE FROM sessions WHERE id = ?1", s));
    auto settled = sessions::settle_rewrite_leftovers(db_);
    ASSERT_TRUE(settled) << c.name << ": " << error_of(settled);
    EXPECT_EQ(*settled, 1u) << c.name;
    EXPECT_FALSE(fs::exists(side)) << c.name;
    EXPECT_EQ(file(s + ".jsonl"), c.transcript_after == "new" ? now : earlier) << c.name;
    size_t aside = 0;
    for (const auto& e : fs::directory_iterator(root_.path() / "sessions")) {
      if (e.path().filename().string().rfind(s + ".jsonl.unreadable-lines-", 0) == 0) {
        ++aside;
        EXPECT_EQ(file(e.path().filename().string()), earlier) << c.name;
      }
    }
    EXPECT_EQ(aside, c.unreadable ? 1u : 0u) << c.name;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM kv WHERE ns = 'transcriptRewrites'"), 0) << c.name;
    auto restored = sessions::recover_orphaned_sessions(db_);
    ASSERT_TRUE(restored) << c.name;
    EXPECT_EQ(*restored, 1u) << c.name << ": only the transcript itself";
  }
}

}  // namespace
}  // namespace sessions_test

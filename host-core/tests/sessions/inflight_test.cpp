// In-flight checkpoints on a real database and real side files: saves, recovery by turn status
// and force, the start-up sweep, a host killed right after committing a checkpoint, and the late
// owed write that must not revive a removed checkpoint.
#include "sessions/inflight.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/file_faults.h"
#include "common/wait.h"
#include "fixture.h"
#include "app/state.h"
#include "sessions/append.h"
#include "sessions/turns.h"
#include "transcripts/durability.h"
#include "transcripts/read.h"
#include "transcripts/side_files.h"

extern char** environ;

namespace sessions_test {
namespace {

class Inflight : public SessionDb {
 protected:
  void SetUp() override {
    SessionDb::SetUp();
    add_session("s");
  }
  std::filesystem::path checkpoint_path(const std::string& session = "s") const {
    return root_.path() / "sessions" / (session + ".inflight.json");
  }
  bool save(const sessions::UiMessage& m, std::optional<std::string> turn = std::nullopt) {
    auto r = sessions::save_inflight_message(db_, "s", turn, m);
    EXPECT_TRUE(r) << error_of(r);
    return r && *r;
  }
  std::optional<transcripts::InflightRecord> checkpoint(const std::string& session = "s") {
    auto r = transcripts::read_inflight(root_.path(), session);
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : std::nullopt;
  }
  std::optional<sessions::UiMessage> recover(bool force, const std::string& session = "s") {
    auto r = sessions::recover_inflight_message(db_, session, force);
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : std::nullopt;
  }
  void turn(const std::string& id, const std::string& status) {
    ASSERT_TRUE(db_.conn.execute(
        "INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, 's', ?2, 1)", id,
        status));
  }
  // The newest transcript line of the message.
  std::optional<transcripts::MessageRecord> last_line(const std::string& id) {
    auto r = transcripts::read_transcript(root_.path(), "s");
    EXPECT_TRUE(r) << error_of(r);
    std::optional<transcripts::MessageRecord> out;
    if (r) {
      for (auto& m : *r) {
        if (m.id == id) out = m;
      }
    }
    return out;
  }
};

TEST_F(Inflight, Saves) {
  EXPECT_TRUE(save(reply("a1", "partial", "streaming"), std::string("t1")));
  auto cp = checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->schema, 1);
  EXPECT_EQ(cp->session_id, "s");
  EXPECT_EQ(cp->turn_id, "t1");
  EXPECT_EQ(cp->message.id, "a1");
  EXPECT_EQ(cp->saved_at.size(), 24u) << cp->saved_at;  // milliseconds and Z
  // The transcript and the index are not touched.
  EXPECT_FALSE(std::filesystem::exists(transcript("s")));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages"), 0);

  // Blank content without thinking: ignored, the older checkpoint stays.
  EXPECT_FALSE(save(reply("a2", " \n\t", "streaming")));
  EXPECT_EQ(checkpoint()->message.id, "a1");
  auto thinking = reply("a2", " ", "streaming");
  thinking.thinking = "  ";
  EXPECT_FALSE(save(thinking));
  thinking.thinking = "pondering";
  EXPECT_TRUE(save(thinking));
  EXPECT_EQ(checkpoint()->message.id, "a2");
  EXPECT_FALSE(checkpoint()->turn_id);

  auto user = sessions::save_inflight_message(db_, "s", std::nullopt, ui("u", "user", "x"));
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().message, "in-flight checkpoint must be an assistant message");
  auto missing =
      sessions::save_inflight_message(db_, "nosuch", std::nullopt, reply("a", "x", "streaming"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "session not found: nosuch");
}

TEST_F(Inflight, ASaveOfAReplyAlreadyFinalRemovesTheCheckpoint) {
  ASSERT_TRUE(sessions::append_message(db_, "s", reply("a1", "p", "streaming"), std::nullopt));
  EXPECT_TRUE(save(reply("a1", "more", "streaming")));  // still a placeholder: saved
  EXPECT_EQ(checkpoint()->message.blocks[0]["text"], "more");
  ASSERT_TRUE(sessions::append_message(db_, "s", reply("a2", "other", std::nullopt), std::nullopt));
  ASSERT_TRUE(save(reply("a3", "third", "streaming")));
  EXPECT_FALSE(save(reply("a2", "late partial", "streaming")));
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path()));
}

TEST_F(Inflight, RecoveryMarksTheReplyByItsTurn) {
  turn("t-aborted", "aborted");
  turn("t-running", "running");
  struct Case {
    std::optional<std::string> turn;
    std::string status;
  } cases[] = {{std::nullopt, "aborted"},
               {std::string("no-such-turn"), "aborted"},
               {std::string("t-aborted"), "aborted"},
               {std::string("t-running"), "aborted"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "a" + std::to_string(n++);
    ASSERT_TRUE(save(reply(id, "partial " + id, "streaming"), c.turn));
    auto got = recover(false);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->status, c.status) << id;
    EXPECT_EQ(got->content, "partial " + id);
    EXPECT_FALSE(std::filesystem::exists(checkpoint_path())) << id;
    auto line = last_line(id);
    ASSERT_TRUE(line) << id;
    EXPECT_EQ((*line->meta)["status"], c.status);
    EXPECT_EQ(query_int("SELECT streaming FROM messages WHERE id = '" + id + "'"), 0);
    const std::string linked =
        c.turn == "t-aborted" || c.turn == "t-running" ? *c.turn : std::string("<null>");
    EXPECT_EQ(query_text("SELECT turn_id FROM messages WHERE id = '" + id + "'"), linked) << id;
  }
  EXPECT_FALSE(recover(true)) << "nothing left";
}

TEST_F(Inflight, ACompletedTurnWaitsForAForcedRecovery) {
  turn("t-done", "completed");
  ASSERT_TRUE(save(reply("a1", "nearly", "streaming"), std::string("t-done")));
  EXPECT_FALSE(recover(false));
  EXPECT_TRUE(std::filesystem::exists(checkpoint_path()));
  auto all = sessions::recover_inflight_messages(db_, true);
  ASSERT_TRUE(all) << error_of(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].first, "s");
  EXPECT_EQ((*all)[0].second.status, "complete");
  EXPECT_EQ((*last_line("a1")->meta)["status"], "complete");
}

TEST_F(Inflight, AnIndexedPlaceholderIsFinalisedByTheRecovery) {
  ASSERT_TRUE(sessions::append_message(db_, "s", reply("a1", "p", "streaming"), std::nullopt));
  ASSERT_TRUE(save(reply("a1", "partial, longer", "streaming")));
  // The column lost its flag; the transcript still shows the placeholder streaming.
  ASSERT_TRUE(db_.conn.execute("UPDATE messages SET streaming = NULL"));
  auto got = recover(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "partial, longer");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM messages WHERE id = 'a1'"), 1);
  EXPECT_EQ(query_int("SELECT streaming FROM messages WHERE id = 'a1'"), 0);
  EXPECT_EQ(query_text("SELECT text FROM messages WHERE id = 'a1'"), "partial, longer");
  EXPECT_EQ((*last_line("a1")->meta)["status"], "aborted");
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path()));

  // Already final in the index: the checkpoint is dropped and nothing appended.
  ASSERT_TRUE(save(reply("a2", "x", "streaming")));
  ASSERT_TRUE(sessions::append_message(db_, "s", reply("a2", "x", std::nullopt), std::nullopt));
  ASSERT_TRUE(transcripts::write_inflight(
      root_.path(), "s",
      {1, "s", std::nullopt, "2026-01-01T00:00:00.000Z", text_record("a2", "assistant", "x")}));
  const std::string before = test_files::read(transcript("s"));
  EXPECT_FALSE(recover(true));
  EXPECT_EQ(test_files::read(transcript("s")), before);
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path()));
}

TEST_F(Inflight, MetaThatIsNoObjectBecomesOneWithOnlyTheStatus) {
  transcripts::MessageRecord r = text_record("a1", "assistant", "x");
  r.meta = json::Value("just a string");
  ASSERT_TRUE(transcripts::write_inflight(root_.path(), "s",
                                          {1, "s", std::nullopt, "2026-01-01T00:00:00.000Z", r}));
  ASSERT_TRUE(recover(false));
  EXPECT_EQ(*last_line("a1")->meta, J(R"({"status":"aborted"})"));
}

TEST_F(Inflight, ACheckpointOfAMissingSessionIsRemoved) {
  ASSERT_TRUE(transcripts::write_inflight(
      root_.path(), "gone",
      {1, "gone", std::nullopt, "2026-01-01T00:00:00.000Z", text_record("a", "assistant", "x")}));
  auto all = sessions::recover_inflight_messages(db_, false);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path("gone")));
  EXPECT_FALSE(std::filesystem::exists(transcript("gone")));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions WHERE id = 'gone'"), 0);
}

// A checkpoint goes only with its session: no row and no transcript. A row that cannot be read
// or a transcript still without its row keeps the reply for a later recovery.
TEST_F(Inflight, ACheckpointIsRemovedOnlyWhenItsSessionIsKnownGone) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool kept;
    const char* error_part;
  };
  const Case cases[] = {
      {"no row and no transcript", [] {}, false, ""},
      {"a transcript without its row",
       [this] {
         std::filesystem::create_directories(root_.path() / "sessions");
         std::ofstream(transcript("lost")) << "{}\n";
       },
       true, "session not found: lost"},
      {"the rows cannot be read",
       [this] {
         ASSERT_TRUE(db_.conn.execute_batch("ALTER TABLE sessions RENAME TO sessions_away;"));
       },
       true, "no such table: sessions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts on a data root of its own.
    db_ = db::model::Database();
    std::filesystem::remove_all(root_.path());
    std::filesystem::create_directories(root_.path());
    SetUp();
    ASSERT_TRUE(transcripts::write_inflight(
        root_.path(), "lost",
        {1, "lost", std::nullopt, "2026-01-01T00:00:00.000Z",
         text_record("a", "assistant", "precious")}));
    c.arrange();
    auto got = sessions::recover_inflight_message(db_, "lost", false);
    EXPECT_EQ(std::filesystem::exists(checkpoint_path("lost")), c.kept);
    if (c.kept) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find("checkpoint kept"), std::string::npos)
          << got.error().message;
      EXPECT_NE(got.error().message.find(c.error_part), std::string::npos)
          << got.error().message;
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_FALSE(*got);
    }
  }
}

TEST_F(Inflight, AFailedAppendKeepsTheCheckpointForTheNextRecovery) {
  ASSERT_TRUE(save(reply("a1", "precious", "streaming")));
  {
    // Everything up to the append succeeds; the transcript cannot be opened for writing.
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kOpen, EIO, "s.jsonl");
    test_log::LogCapture logs;
    auto all = sessions::recover_inflight_messages(db_, false);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_TRUE(logged(logs, "in-flight reply recovery failed")) << logs.text();
    EXPECT_GE(faults.count(platform::FileOp::kOpen), 1) << "the append was tried";
  }
  ASSERT_TRUE(checkpoint());
  EXPECT_EQ(checkpoint()->message.id, "a1");
  auto got = recover(false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "precious");
}

TEST_F(Inflight, TheSweepGoesInIdOrderAndSkipsAFailure) {
  add_session("b");
  add_session("a");
  for (const char* id : {"b", "a"}) {
    ASSERT_TRUE(transcripts::write_inflight(
        root_.path(), id,
        {1, id, std::nullopt, "2026-01-01T00:00:00.000Z", text_record(std::string("r-") + id,
                                                                      "assistant", "x")}));
  }
  std::filesystem::create_directories(transcript("s"));
  ASSERT_TRUE(transcripts::write_inflight(
      root_.path(), "s",
      {1, "s", std::nullopt, "2026-01-01T00:00:00.000Z", text_record("r-s", "assistant", "x")}));
  auto all = sessions::recover_inflight_messages(db_, false);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].first, "a");
  EXPECT_EQ((*all)[1].first, "b");
}

// ---- A late owed write must not revive a removed checkpoint.

TEST_F(Inflight, AnOwedSaveCommittedAfterTheFinalReplyIsSkipped) {
  ASSERT_TRUE(sessions::append_message(db_, "s", reply("a1", "p", "streaming"), std::nullopt));
  ASSERT_TRUE(std::filesystem::exists(checkpoint_path()));
  // Request 1 saves a later partial reply; its write is owed, and the request lets go of the
  // state lock before its commit runs.
  std::vector<transcripts::durability::Owed> owed;
  std::thread([&] {
    transcripts::durability::begin_request_scope();
    EXPECT_TRUE(save(reply("a1", "partial, later", "streaming")));
    owed = transcripts::durability::take_owed();
  }).join();
  ASSERT_EQ(owed.size(), 1u);
  // Request 2 appends the final reply, which removes the checkpoint on disk.
  ASSERT_TRUE(sessions::append_message(db_, "s", reply("a1", "final", std::nullopt), std::nullopt));
  ASSERT_FALSE(std::filesystem::exists(checkpoint_path()));
  // Request 1's commit comes last.
  ASSERT_TRUE(transcripts::durability::commit(std::move(owed)));
  EXPECT_FALSE(std::filesystem::exists(checkpoint_path()))
      << "the finished reply's checkpoint came back";
}

// ---- A host killed right after committing a checkpoint.

constexpr const char* kChildRoot = "VELT_INFLIGHT_CHILD_ROOT";

// Runs only as the child of the test below: begins a turn, saves a checkpoint in a request
// scope, commits it, reports and waits to be killed.
TEST(InflightKillChild, Run) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "runs only as a child process";
  auto db = db::model::Database::open(std::filesystem::path(root) / "tarn.sqlite");
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->conn.execute(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('k', 't', 1, 1)"));
  auto turn = sessions::begin_turn(*db, "k", std::nullopt, std::nullopt);
  ASSERT_TRUE(turn);
  auto [saved, committed] = transcripts::durability::serving([&] {
    return sessions::save_inflight_message(*db, "k", *turn, reply("r1", "half a reply", "streaming"));
  });
  ASSERT_TRUE(saved && *saved);
  ASSERT_TRUE(committed);
  test_files::write(std::filesystem::path(root) / "child-ready", *turn);
  for (;;) ::pause();
}

TEST(InflightKill, TheNextOpenAppendsTheCommittedCheckpointAsAborted) {
  test_files::TempDir tmp("velt-inflight-kill");
  const std::string env = std::string(kChildRoot) + "=" + tmp.path().string();
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=InflightKillChild.Run"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  std::string env_copy = env;
  envp.push_back(env_copy.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  const auto ready = tmp.path() / "child-ready";
  const bool started = test_wait::eventually([&] {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;  // ended early: fail below
    return std::filesystem::exists(ready) && !test_files::read(ready).empty();
  });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  const std::string turn = test_files::read(ready);

  auto st = state::AppState::open(tmp.path());
  ASSERT_TRUE(st) << st.error().message;
  auto records = transcripts::read_transcript(tmp.path(), "k");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().id, "r1");
  EXPECT_EQ((*records->front().meta)["status"], "aborted");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "sessions" / "k.inflight.json"));
  EXPECT_EQ(*st->db.conn.query_i64("SELECT COUNT(*) FROM messages WHERE id = 'r1' AND turn_id = "
                                   "?1 AND streaming = 0",
                                   turn),
            1);
  EXPECT_EQ(*st->db.conn.query_i64("SELECT status = 'aborted' FROM turns WHERE id = ?1", turn), 1);
}

}  // namespace
}  // namespace sessions_test

// The start-up pass over replies left streaming, on a real database and real transcripts: which
// sessions it looks at (those noted by every writer of a streaming reply, or every transcript
// when the notes cannot be trusted), whatever the files' times say, and the notes it keeps for
// what it could not finish.
#include "sessions/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#include "sessions/append.h"
#include "sessions/fork.h"
#include "sessions/import.h"
#include "sessions/message_index.h"
#include "sessions/recovery.h"
#include "sessions/rewrite.h"
#include "sessions/streaming_notes.h"
#include "timestamps.h"
#include "transcripts/lookups.h"
#include "transcripts/read.h"

namespace sessions_test {
namespace {

namespace fs = std::filesystem;

// An assistant reply whose line streams.
transcripts::MessageRecord streaming_line(const std::string& id) {
  transcripts::MessageRecord r = text_record(id, "assistant", "par");
  r.meta = J(R"({"status":"streaming"})");
  return r;
}

class Startup : public SessionDb {
 public:
  void SetUp() override {
    SessionDb::SetUp();
    // A data root whose notes are kept: the first pass looks at every transcript (none yet).
    auto first = pass();
    ASSERT_TRUE(first.every_transcript);
    ASSERT_EQ(kv("sessions", "streamingNotesKept"), "true");
  }

  sessions::StartupReplies pass() {
    auto r = sessions::recover_replies_at_startup(db_);
    EXPECT_TRUE(r) << error_of(r);
    return r ? *r : sessions::StartupReplies{};
  }

  std::string kv(const std::string& ns, const std::string& key) {
    auto v = db_.kv_get_text(ns, key);
    EXPECT_TRUE(v) << error_of(v);
    return v && *v ? **v : "<none>";
  }

  std::vector<std::string> notes() {
    auto n = sessions::noted_streaming_sessions(db_);
    EXPECT_TRUE(n) << error_of(n);
    return n ? *n : std::vector<std::string>{};
  }

  // Every message whose newest transcript line streams, and every streaming index row, as
  // "session/message".
  std::vector<std::string> streaming() {
    std::vector<std::string> out;
    auto ids = transcripts::list_transcript_sessions(root_.path());
    EXPECT_TRUE(ids) << error_of(ids);
    for (const auto& id : ids ? *ids : std::vector<std::string>{}) {
      auto read = transcripts::read_transcript(root_.path(), id);
      EXPECT_TRUE(read) << error_of(read);
      if (!read) continue;
      for (const auto& m : sessions::dedupe_records(std::move(*read))) {
        if (sessions::streams_in_transcript(m)) out.push_back(id + "/" + m.id + " (line)");
      }
    }
    auto st = db_.conn.prepare("SELECT session_id, id FROM messages WHERE streaming IS NOT 0");
    EXPECT_TRUE(st);
    while (st && *st->step()) {
      out.push_back(std::string(st->column_text(0)) + "/" + std::string(st->column_text(1)) +
                    " (row)");
    }
    return out;
  }

  // Sets the transcript's access and modification times `seconds` from now.
  void set_times(const std::string& session, int64_t seconds) {
    const struct timespec t = {::time(nullptr) + seconds, 0};
    const struct timespec both[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, transcript(session).c_str(), both, 0), 0);
  }

  db::model::Database& db() { return db_; }
  using SessionDb::add_session;

  // A line written as a copy from elsewhere would hold it (no note, no row).
  void line(const std::string& session, const transcripts::MessageRecord& r) {
    auto s = transcripts::append_message(root_.path(), session, "2025-01-01T00:00:00.000Z", r);
    ASSERT_TRUE(s) << error_of(s);
  }

  void append(const std::string& session, const sessions::UiMessage& m) {
    auto s = sessions::append_message(db_, session, m, std::nullopt);
    ASSERT_TRUE(s) << error_of(s);
  }

  // A session "s" whose reply streams, as a host killed while the reply streamed leaves it
  // (no checkpoint).
  void streaming_session(const std::string& session = "s") {
    add_session(session);
    append(session, ui("u-" + session, "user", "say hello"));
    append(session, reply("a-" + session, "", "streaming"));
    std::error_code ec;
    fs::remove(root_.path() / "sessions" / (session + ".inflight.json"), ec);
  }
};

// Every writer that can put a streaming reply into a transcript or the index notes the session,
// so that the next start-up settles the reply however old the transcript's times look.
struct Writer {
  const char* name;
  std::function<void(Startup&)> write;
};

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

class Writers : public Startup, public ::testing::WithParamInterface<Writer> {};

TEST_P(Writers, TheirStreamingRepliesAreSettledAtTheNextStart) {
  GetParam().write(*this);
  ASSERT_FALSE(streaming().empty());
  auto ids = transcripts::list_transcript_sessions(root_.path());
  ASSERT_TRUE(ids);
  for (const auto& id : *ids) set_times(id, -2 * 86400);  // older than any pass

  auto r = pass();
  EXPECT_FALSE(r.every_transcript);
  EXPECT_GE(r.settled, 1u);
  EXPECT_EQ(streaming(), std::vector<std::string>{});
  EXPECT_EQ(notes(), std::vector<std::string>{});
  // Nothing is left to look at.
  EXPECT_EQ(pass().examined, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, Writers,
    ::testing::Values(Writer{"Append", [](Startup& t) { t.streaming_session(); }},
                      Writer{"Replacement",
                             [](Startup& t) {
                               t.add_session("s");
                               auto s = sessions::rewrite_transcript(
                                   t.db(), "s",
                                   {ui("u1", "user", "hi"), reply("a1", "par", "streaming")}, {});
                               ASSERT_TRUE(s) << error_of(s);
                             }},
                      Writer{"Fork",
                             [](Startup& t) {
                               t.streaming_session();
                               auto forked = sessions::fork_session_through(
                                   t.db(), "s", std::nullopt, std::nullopt);
                               ASSERT_TRUE(forked) << error_of(forked);
                               ASSERT_EQ(forked->index(), 0u);
                             }},
                      Writer{"Import",
                             [](Startup& t) {
                               sessions::SessionSummary summary;
                               summary.id = "import-codex-x";
                               summary.title = "Imported";
                               summary.mode = "agent";
                               summary.thinking_level = "medium";
                               summary.created_at = "2025-06-01T10:00:00.000Z";
                               summary.updated_at = "2025-06-01T10:00:00.000Z";
                               auto r = sessions::import_session(
                                   t.db(), summary,
                                   {ui("u1", "user", "hi"), reply("a1", "par", "streaming")});
                               ASSERT_TRUE(r && *r) << error_of(r);
                             }},
                      Writer{"OrphanCopiedInWithItsTimes",
                             [](Startup& t) {
                               t.line("lost", streaming_line("a1"));
                               auto restored = sessions::recover_orphaned_sessions(t.db());
                               ASSERT_TRUE(restored && *restored == 1) << error_of(restored);
                             }}),
    [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

TEST_F(Startup, UnnotedSessionsAreNotReadWhateverTheirTimes) {
  streaming_session("a");
  add_session("b");
  append("b", ui("u1", "user", "hello"));
  set_times("a", 3600);  // a clock an hour ahead when the files were written
  set_times("b", 3600);
  auto r = pass();
  EXPECT_EQ(r.examined, 1u);  // "a" only, by its note
  EXPECT_EQ(r.settled, 1u);
  set_times("a", 7200);
  set_times("b", -7200);
  EXPECT_EQ(pass().examined, 0u);
}

// A data root where a host without notes ran (it left its pass time, here an hour ahead, as
// after a clock stepped back), or whose marker cannot be read: every transcript is read once.
struct Distrust {
  const char* name;
  std::function<void(Startup&)> damage;
};

void PrintTo(const Distrust& d, std::ostream* os) { *os << d.name; }

class Distrusted : public Startup, public ::testing::WithParamInterface<Distrust> {};

TEST_P(Distrusted, NotesThatMayMissAWriteMakeThePassReadEveryTranscript) {
  // A streaming reply that a host without notes wrote: line and row, no note.
  add_session("s");
  line("s", streaming_line("a1"));
  ASSERT_TRUE(sessions::insert_index_row(db_.conn, "s", 1, std::nullopt, streaming_line("a1"),
                                         std::nullopt));
  set_times("s", -2 * 86400);
  GetParam().damage(*this);

  auto first = pass();
  EXPECT_TRUE(first.every_transcript);
  EXPECT_EQ(first.settled, 1u);
  EXPECT_EQ(streaming(), std::vector<std::string>{});
  EXPECT_EQ(kv("sessions", "repliesSettledAt"), "<none>");
  EXPECT_EQ(kv("sessions", "streamingNotesKept"), "true");
  auto second = pass();
  EXPECT_FALSE(second.every_transcript);
  EXPECT_EQ(second.examined, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Startup, Distrusted,
    ::testing::Values(
        Distrust{"PassTimeOfAHostWithoutNotes",
                 [](Startup& t) {
                   auto s = t.db().kv_set("sessions", "repliesSettledAt",
                                          nlohmann::json(db::now_ms() + 3600 * 1000));
                   ASSERT_TRUE(s) << error_of(s);
                 }},
        Distrust{
            "NoMarker",
            [](Startup& t) { ASSERT_TRUE(t.db().kv_delete("sessions", "streamingNotesKept")); }},
        Distrust{"MarkerNotTrue",
                 [](Startup& t) {
                   ASSERT_TRUE(t.db().kv_set("sessions", "streamingNotesKept", nlohmann::json(1)));
                 }},
        Distrust{"MarkerNotJson",
                 [](Startup& t) {
                   ASSERT_TRUE(t.db().conn.execute(
                       "UPDATE kv SET value_json = 'tru' WHERE ns = 'sessions' AND key = "
                       "'streamingNotesKept'"));
                 }}),
    [](const ::testing::TestParamInfo<Distrust>& info) { return std::string(info.param.name); });

// A session the pass cannot settle keeps a note (a full pass gives it one), so the next start-up
// looks at it again instead of taking it for settled.
TEST_F(Startup, ASessionThatFailsIsLookedAtAgain) {
  streaming_session("s");
  add_session("broken");
  fs::create_directories(transcript("broken"));  // cannot be read
  ASSERT_TRUE(db_.kv_delete("sessions", "streamingNotesKept"));
  auto first = pass();
  EXPECT_TRUE(first.every_transcript);
  EXPECT_EQ(first.settled, 1u);
  EXPECT_EQ(notes(), std::vector<std::string>{"broken"});
  EXPECT_EQ(kv("sessions", "streamingNotesKept"), "true");

  auto again = pass();
  EXPECT_FALSE(again.every_transcript);
  EXPECT_EQ(again.examined, 1u);
  EXPECT_EQ(notes(), std::vector<std::string>{"broken"});

  // Mended from a backup whose reply streams: settled, and the note goes.
  sessions::invalidate_transcript_layout("broken");
  fs::remove(transcript("broken"));
  line("broken", streaming_line("b1"));
  set_times("broken", -2 * 86400);
  auto mended = pass();
  EXPECT_EQ(mended.settled, 1u);
  EXPECT_EQ(streaming(), std::vector<std::string>{});
  EXPECT_EQ(notes(), std::vector<std::string>{});
}

}  // namespace
}  // namespace sessions_test

// The methods that read the whole history (search.sessions, search.query, session.list) through
// rpc::handle_request on a real application state: they answer while another holder keeps the
// state's lock, they run beside writes on other threads, and session.list pages.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include "common/endless_statement.h"
#include "common/files.h"
#include "common/method_calls.h"
#include "common/procs.h"
#include "common/wait.h"
#include "runtime/cancel.h"
#include "runtime/scheduler.h"
#include "db/messages.h"
#include "sessions/recovery.h"
#include "sessions/transcript_follow.h"

namespace read_methods_test {
namespace {

using nlohmann::json;

class ReadMethods : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override { ASSERT_TRUE(open(root_.path())); }
  void TearDown() override { close(); }

  std::string session(const std::string& title) {
    return ok("session.create", {{"title", title}})["session"]["id"].get<std::string>();
  }
  void say(const std::string& session, const std::string& id, const std::string& text) {
    ok("session.appendMessage",
       {{"sessionId", session},
        {"message",
         {{"id", id}, {"role", "user"}, {"content", text}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
  }

  test_files::TempDir root_{"velt-read-methods"};
};

struct Read {
  const char* method;
  json params;
};

const Read kReads[] = {
    {"search.sessions", {{"query", "kettle"}}},
    {"search.sessions", {{"query", "ke"}}},
    {"search.query", {{"query", "kettle"}}},
    {"search.query", {{"query", "ke"}}},
    {"session.list", json::object()},
    {"session.list", {{"limit", 1}, {"offset", 1}}},
};

TEST_F(ReadMethods, AnswerWhileTheStateLockIsHeldElsewhere) {
  const std::string a = session("Kitchen");
  say(a, "m1", "where is the kettle");
  const std::string b = session("Garden");
  say(b, "m2", "the kettle is outside");
  std::vector<json> free;
  for (const Read& r : kReads) free.push_back(ok(r.method, r.params));

  auto held = state_->lock();
  auto done = std::async(std::launch::async, [&] {
    std::vector<json> got;
    for (const Read& r : kReads) {
      auto answer = call(r.method, r.params);
      got.push_back(answer ? *answer : json("failed: " + answer.error().to_json_text()));
    }
    return got;
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "a read waited for the state's lock";
  const std::vector<json> got = done.get();
  held.unlock();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], free[i]) << kReads[i].method;
}

TEST_F(ReadMethods, RunBesideAppendsAndDeletesOnOtherThreads) {
  const std::string kept = session("Kept");
  say(kept, "k0", "kettle zero");
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread reader([&] {
    while (writing.load()) {
      for (const Read& r : kReads) {
        if (!call(r.method, r.params)) failures.fetch_add(1);
      }
    }
  });
  for (int i = 1; i <= 30; ++i) {
    say(kept, "k" + std::to_string(i), "kettle " + std::to_string(i));
    const std::string gone = session("Gone kettle " + std::to_string(i));
    say(gone, "g" + std::to_string(i), "kettle in a session that goes");
    ok("session.delete", {{"id", gone}});
  }
  writing.store(false);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // After the writes, the reads see all of them.
  const json page = ok("search.sessions", {{"query", "kettle"}});
  ASSERT_EQ(page["hits"].size(), 1u);
  EXPECT_EQ(page["hits"][0]["session"]["id"], kept);
  EXPECT_EQ(page["hits"][0]["messageCount"], 31);
  EXPECT_EQ(ok("search.query", {{"query", "kettle"}, {"limit", 100}})["hits"].size(), 31u);
  EXPECT_EQ(ok("session.list")["sessions"].size(), 1u);
}

// While a read scans, its thread gives up its turn among the request threads: a request queued
// behind it starts at once, although the scheduler's watchdog (which would start it after a
// stall) never steps in here.
TEST_F(ReadMethods, AReadThatScansLetsQueuedRequestsStart) {
  runtime::Scheduler requests(
      {.threads = 2, .name = "test-reads", .stall = std::chrono::hours(24)});
  std::atomic<bool> other_started{false};
  std::atomic<int> read_saw = -1;
  requests.submit([&](size_t) {
    auto saw = state_->read_snapshot([&](db::Connection&) -> Result<bool> {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!other_started.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      return other_started.load();
    });
    read_saw = saw && *saw ? 1 : 0;
  });
  requests.submit([&](size_t) { other_started = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (read_saw.load() < 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(read_saw.load(), 1);
}

// A read off the lock stops where its request gives up, the way every wait of the kit does: a
// request given up already reads nothing, and one given up during a statement has it cut off.
// Both end in runtime::Cancelled, which the top of the request answers as a time-out.
TEST_F(ReadMethods, AReadStopsWhenItsRequestIsGivenUp) {
  {
    auto ctx = runtime::RequestCtx::make();
    ctx->cancel();
    runtime::CtxScope scope(ctx);
    bool ran = false;
    EXPECT_THROW(state_->read_snapshot([&](db::Connection&) -> Result<int64_t> {
      ran = true;
      return 0;
    }),
                 runtime::Cancelled);
    EXPECT_FALSE(ran);
    EXPECT_THROW((void)call("search.sessions", json{{"query", "anything"}}), runtime::Cancelled);
  }
  auto ctx = runtime::RequestCtx::make();
  runtime::CtxScope scope(ctx);
  static runtime::RequestCtx* to_cancel = nullptr;
  to_cancel = ctx.get();
  EXPECT_THROW(state_->read_snapshot([&](db::Connection& conn) -> Result<int64_t> {
    auto added = conn.ensure_function("cancel_request", 0, SQLITE_UTF8, nullptr,
                                      [](sqlite3_context* f, int, sqlite3_value**) {
                                        to_cancel->cancel();
                                        sqlite3_result_int(f, 1);
                                      });
    if (!added) return fail(std::move(added.error()));
    // Minutes of work, unless it is cut off.
    test_db::Guard guard(conn);
    return conn.query_i64(std::string(test_db::kEndless) + " WHERE cancel_request() = 1");
  }),
               runtime::Cancelled);
  // Outside the request, reads go on as before.
  runtime::CtxScope outside(nullptr);
  auto read = state_->read_snapshot(
      [](db::Connection& conn) -> Result<int64_t> { return conn.query_i64("SELECT 7"); });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, 7);
}

TEST_F(ReadMethods, SessionListPagesWithNextOffset) {
  std::vector<std::string> created;
  for (int i = 0; i < 5; ++i) created.push_back(session("Session " + std::to_string(i)));
  auto listed = [](const json& answer) {
    std::vector<std::string> out;
    for (const auto& s : answer["sessions"]) out.push_back(s["id"].get<std::string>());
    return out;
  };
  // Without a limit: every session and the answer as it always was; the pages below cut it.
  const json whole = ok("session.list");
  const std::vector<std::string> ids = listed(whole);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            std::set<std::string>(created.begin(), created.end()));
  EXPECT_FALSE(whole.contains("nextOffset"));

  struct Case {
    json params;
    std::vector<std::string> want;
    json next;
  };
  const Case cases[] = {
      {{{"limit", 2}}, {ids[0], ids[1]}, 2},
      {{{"limit", 2}, {"offset", 2}}, {ids[2], ids[3]}, 4},
      {{{"limit", 2}, {"offset", 4}}, {ids[4]}, nullptr},
      {{{"limit", 5}}, ids, nullptr},
      {{{"limit", 0}, {"offset", -3}}, {ids[0]}, 1},
      {{{"limit", 2}, {"offset", 9}}, {}, nullptr},
  };
  for (const Case& c : cases) {
    const json answer = ok("session.list", c.params);
    EXPECT_EQ(listed(answer), c.want) << c.params.dump();
    EXPECT_EQ(answer["nextOffset"], c.next) << c.params.dump();
  }
  // An offset alone skips without paging.
  const json rest = ok("session.list", {{"offset", 3}});
  EXPECT_EQ(listed(rest), (std::vector<std::string>{ids[3], ids[4]}));
  EXPECT_FALSE(rest.contains("nextOffset"));
}

TEST_F(ReadMethods, PagedListStoresTheTitlesItDerives) {
  const std::string fresh = ok("session.create")["session"]["id"].get<std::string>();
  say(fresh, "m1", "  plan the   garden ");
  const json page = ok("session.list", {{"limit", 1}});
  EXPECT_EQ(page["sessions"][0]["title"], "plan the garden");
  const json again = ok("session.get", {{"id", fresh}});
  EXPECT_EQ(again["session"]["title"], "plan the garden");
}

// What a disk leaves of a transcript while the host is stopped: a zeroed 4 KiB block from inside
// one message's id runs the lines it covers together; a cut takes the last line before its id.
enum class Loss { kNone, kZeroedBlock, kCutLastLine, kNoTranscript };

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void lose_lines(const std::filesystem::path& transcript, Loss loss) {
  std::string bytes = read_all(transcript);
  if (loss == Loss::kZeroedBlock) {
    const size_t found = bytes.find("-h12\"");
    ASSERT_NE(found, std::string::npos);
    const size_t at = found + 2;
    ASSERT_LT(at + 4096, bytes.size());
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + 4096), '\0');
  } else if (loss == Loss::kCutLastLine) {
    bytes.resize(bytes.rfind("{\"type\":\"message\"") + 20);
  } else if (loss == Loss::kNoTranscript) {
    std::filesystem::remove(transcript);
    return;
  }
  std::ofstream(transcript, std::ios::binary | std::ios::trunc) << bytes;
}

class LostLines : public ReadMethods {
 protected:
  // A session of 60 messages of about 250 bytes, each holding `word`, their ids "<n>-h<i>";
  // messages 8 to 27 (around what a zeroed block loses) also hold `shared` when it is given.
  std::string long_session(const std::string& word, const std::string& shared = "") {
    const std::string s = session("Harbour");
    const std::string prefix = std::to_string(++sessions_made_) + "-h";
    for (int i = 0; i < 60; ++i) {
      std::string text = word + " " + std::to_string(i);
      if (!shared.empty() && i >= 8 && i < 28) text += " " + shared;
      for (int w = 0; w < 40; ++w) text += " words";
      say(s, prefix + std::to_string(i), text);
    }
    return s;
  }
  std::filesystem::path transcript(const std::string& s) const {
    return root_.path() / "sessions" / (s + ".jsonl");
  }
  size_t hits(const std::string& word, const std::string& s) {
    const json answer = ok("search.query", {{"query", word}, {"limit", 100}});
    size_t n = 0;
    for (const auto& h : answer["hits"]) n += h["sessionId"] == s;
    return n;
  }
  int64_t listed_count(const std::string& s) {
    const json answer = ok("session.list");
    for (const auto& row : answer["sessions"])
      if (row["id"] == s) return row["messageCount"].get<int64_t>();
    return -1;
  }
  // The row's count and the index's ids, as the transcript check reads them.
  sessions::IndexIds index_of(const std::string& s) {
    sessions::IndexIds index{.count = listed_count(s), .ids = {}};
    auto st = state_->lock();
    auto ids = db::messages::session_ids(st->db.conn, s);
    EXPECT_TRUE(ids) << ids.error().message;
    if (ids) index.ids = std::move(*ids);
    return index;
  }
  Result<bool> needed(const std::string& s, const sessions::IndexIds& index) {
    return sessions::follow_transcript_needed(
        root_.path(), s, [&]() -> Result<std::optional<sessions::IndexIds>> { return index; });
  }
  // The ids of every message session.get shows, stand-ins included (which settles the session).
  std::set<std::string> shown_ids(const std::string& s) {
    std::set<std::string> ids;
    const json whole = ok("session.get", {{"id", s}})["session"];
    for (const auto& m : whole["messages"]) ids.insert(m["id"].get<std::string>());
    return ids;
  }
  // The "session.changed" notifications sent so far, as (session id, messageCount).
  std::vector<std::pair<std::string, int64_t>> changes() {
    while (auto line = queue_.second.try_recv()) {
      const json note = json::parse(*line);
      if (note.value("method", "") != "session.changed") continue;
      const json& row = note["params"]["session"];
      changes_.emplace_back(row["id"].get<std::string>(), row["messageCount"].get<int64_t>());
    }
    return changes_;
  }

 private:
  std::vector<std::pair<std::string, int64_t>> changes_;
  int sessions_made_ = 0;
};

TEST_F(LostLines, AreSeenFromTheTranscriptAlone) {
  struct Case {
    Loss loss;
    bool lost;
  };
  for (const Case c : {Case{Loss::kNone, false}, Case{Loss::kZeroedBlock, true},
                       Case{Loss::kCutLastLine, true}, Case{Loss::kNoTranscript, false}}) {
    const std::string s = long_session("beacon");
    const sessions::IndexIds before = index_of(s);
    lose_lines(transcript(s), c.loss);
    auto seen = needed(s, before);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(*seen, c.lost) << static_cast<int>(c.loss);
    if (!c.lost) continue;
    // Once followed, the transcript and the row agree: nothing is seen any more. The lost
    // messages stand in their places with the text the index kept, and the line the loss left
    // damaged stays a message of its own.
    const json whole = ok("session.get", {{"id", s}})["session"];
    const int64_t count = whole["messages"].size();
    EXPECT_EQ(count, 61) << static_cast<int>(c.loss);
    EXPECT_EQ(listed_count(s), count);
    seen = needed(s, index_of(s));
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_FALSE(*seen) << static_cast<int>(c.loss);
  }
}

// The scan of a transcript without the lock gives up where its context does (the check's at
// shutdown) instead of reading the file to its end; without a context it reads it whole.
TEST_F(LostLines, TheScanWithoutTheLockGivesUpWithItsContext) {
  const std::string s = long_session("dunlin");
  lose_lines(transcript(s), Loss::kZeroedBlock);
  auto ctx = runtime::RequestCtx::make();
  ctx->cancel();
  {
    runtime::CtxScope scope(ctx);
    EXPECT_THROW((void)needed(s, {.count = 60, .ids = {}}), runtime::Cancelled);
  }
  auto seen = needed(s, {.count = 60, .ids = {}});
  ASSERT_TRUE(seen) << seen.error().message;
  EXPECT_TRUE(*seen);
}

// A settling of a cut last line that fails (here the index refuses the rebuild) leaves the cut to
// be seen again, so that the next read settles it: every count agrees and every hit opens.
TEST_F(LostLines, ACutLineIsSettledAgainAfterAFailedSettling) {
  const std::string s = long_session("curlew");
  lose_lines(transcript(s), Loss::kCutLastLine);
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute_batch(
        "CREATE TEMP TRIGGER refuse_rebuild BEFORE DELETE ON messages "
        "BEGIN SELECT RAISE(ABORT, 'index refused'); END;"));
    auto settled = sessions::follow_transcript(st->db, s, false);
    EXPECT_FALSE(settled);
    ASSERT_TRUE(st->db.conn.execute_batch("DROP TRIGGER refuse_rebuild"));
  }
  // The failed settling put the cut transcript back: the read follows it now. The cut message
  // stands in at the end with the text its row kept, after the cut line itself.
  const json whole = ok("session.get", {{"id", s}})["session"];
  const int64_t count = whole["messages"].size();
  std::set<std::string> readable, shown;
  for (const auto& m : whole["messages"]) {
    shown.insert(m["id"].get<std::string>());
    if (m.value("status", "") != "unreadable") readable.insert(m["id"].get<std::string>());
  }
  EXPECT_EQ(count, 61);
  EXPECT_EQ(readable.size(), 59u);
  EXPECT_EQ(listed_count(s), count);
  const json& last = whole["messages"].back();
  EXPECT_EQ(last["status"], "unreadable");
  EXPECT_NE(last["content"].get<std::string>().find("curlew 59"), std::string::npos) << last;
  EXPECT_EQ(hits("curlew", s), 60u);
  const json found = ok("search.query", {{"query", "curlew"}, {"limit", 100}});
  for (const auto& h : found["hits"])
    EXPECT_TRUE(shown.contains(h["messageId"].get<std::string>())) << h["messageId"];
}

// The check after a start settles, with no read of the session first, what the transcripts lost
// while the host was stopped, and what a search handed over because it could not take the lock;
// it announces each session it changed once, and ends when its context is cancelled.
TEST_F(LostLines, TheTranscriptCheckSettlesWithoutARead) {
  const std::string zeroed = long_session("kestrel");
  const std::string cut = long_session("osprey");
  const std::string intact = long_session("plover");
  lose_lines(transcript(zeroed), Loss::kZeroedBlock);
  lose_lines(transcript(cut), Loss::kCutLastLine);
  EXPECT_EQ(listed_count(zeroed), 60);

  // A search that cannot take the lock answers the index as it stands and hands the sessions of
  // its hits over, each once however often it is searched.
  {
    auto held = state_->lock();
    auto searched = std::async(std::launch::async, [&] {
      std::vector<size_t> n;
      for (int i = 0; i < 2; ++i) n.push_back(hits("kestrel", zeroed));
      return n;
    });
    ASSERT_EQ(searched.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(searched.get(), (std::vector<size_t>{60, 60}));
  }
  std::set<std::string> handed;
  while (auto next = state_->transcript_checks().try_take()) {
    EXPECT_TRUE(handed.insert(next->session_id).second) << next->session_id << " handed over twice";
    EXPECT_FALSE(next->rescan);
  }
  EXPECT_EQ(handed, std::set<std::string>{zeroed});
  state_->transcript_checks().post(zeroed);

  // The pass and the settler, as the host runs them: the pass ends by itself once it has looked
  // at every session, the settler when its context gives up.
  auto ctx = runtime::RequestCtx::make();
  std::atomic<int> returned{0}, cancelled{0};
  std::vector<std::thread> loops;
  for (auto loop : {&state::scan_transcripts_loop, &state::settle_transcripts_loop}) {
    loops.emplace_back([&, loop, st = state_, out = out_]() mutable {
      runtime::CtxScope scope(ctx);
      try {
        loop(std::move(st), std::move(out));
        ++returned;
      } catch (const runtime::Cancelled&) {
        ++cancelled;
      }
    });
  }
  EXPECT_EVENTUALLY(changes().size() >= 2);
  EXPECT_EVENTUALLY(returned == 1);
  ctx->cancel();
  for (auto& t : loops) t.join();
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(cancelled, 1);

  const auto announced = changes();
  const std::map<std::string, int64_t> changed(announced.begin(), announced.end());
  ASSERT_EQ(announced.size(), 2u);
  ASSERT_EQ(changed.size(), 2u);
  for (const auto& [s, word] : {std::pair{zeroed, "kestrel"}, std::pair{cut, "osprey"}}) {
    const json whole = ok("session.get", {{"id", s}})["session"];
    const int64_t count = whole["messages"].size();
    size_t readable = 0;
    for (const auto& m : whole["messages"]) readable += m.value("status", "") != "unreadable";
    EXPECT_EQ(changed.at(s), count);
    EXPECT_EQ(listed_count(s), count);
    // Nothing the index held is lost: the lost messages stand in with their text.
    EXPECT_EQ(count, 61);
    EXPECT_EQ(hits(word, s), 60u);
    EXPECT_LT(readable, 60u);
  }
  EXPECT_EQ(listed_count(intact), 60);
  EXPECT_EQ(hits("plover", intact), 60u);
}

// Makes a request wait for the state's lock while a search settles the first session of its hits,
// as one that arrives during that settling would: the first call of the SQL function
// wait_for_a_waiter (from a trigger on the settling's writes) starts a thread that waits for the
// lock, and returns once it is queued. The thread keeps the lock, once granted, until released.
// The function holds a pointer to this object, so the trigger and the function live exactly as
// long as it does: the destructor drops both, and no later statement can call into a dead object.
struct WaiterDuringSettling {
  static constexpr const char* kFunction = "wait_for_a_waiter";

  explicit WaiterDuringSettling(state::SharedState& s) : state(s) {
    auto st = state.lock();
    // Registered on the raw handle, not through ensure_function, which keeps a name registered
    // for the connection's life: this one goes again below.
    EXPECT_EQ(sqlite3_create_function_v2(st->db.conn.handle(), kFunction, 0, SQLITE_UTF8, this,
                                         &WaiterDuringSettling::fire, nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_TRUE(st->db.conn.execute_batch(
        "CREATE TEMP TRIGGER waiter_during_settling BEFORE DELETE ON messages "
        "BEGIN SELECT wait_for_a_waiter(); END;"));
  }
  ~WaiterDuringSettling() {
    release = true;
    if (waiter.joinable()) waiter.join();
    auto st = state.lock();
    EXPECT_TRUE(st->db.conn.execute_batch("DROP TRIGGER IF EXISTS waiter_during_settling"));
    EXPECT_EQ(sqlite3_create_function_v2(st->db.conn.handle(), kFunction, 0, SQLITE_UTF8, nullptr,
                                         nullptr, nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  WaiterDuringSettling(const WaiterDuringSettling&) = delete;
  WaiterDuringSettling& operator=(const WaiterDuringSettling&) = delete;

  static void fire(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* self = static_cast<WaiterDuringSettling*>(sqlite3_user_data(ctx));
    if (!self->fired.exchange(true)) {
      self->waiter = std::thread([self] {
        auto held = self->state.lock();
        (void)test_wait::eventually([&] { return self->release.load(); });
      });
      self->queued =
          test_wait::eventually([&] { return self->state.mutex().waiters() == 1; });
    }
    sqlite3_result_null(ctx);
  }

  state::SharedState& state;
  std::atomic<bool> fired{false}, queued{false}, release{false};
  std::thread waiter;
};

// A search settles the sessions of its hits one at a time while nobody waits for the lock, and
// answers their hits searched again; once a request waits, it hands the sessions left over to
// the transcript check (each once, no rescan) and answers their hits as the index has them.
TEST_F(LostLines, ASearchSettlesWhileNobodyWaitsAndHandsTheRestOver) {
  const std::string a = long_session("skua", "gannet");
  const std::string b = long_session("fulmar", "gannet");
  lose_lines(transcript(a), Loss::kZeroedBlock);
  lose_lines(transcript(b), Loss::kZeroedBlock);
  // The sessions of the hits are settled in the order of their ids.
  const auto [first, second] = std::minmax(a, b);
  auto gannet_hits = [&] {
    std::map<std::string, std::vector<std::string>> by_session;
    const json answer = ok("search.query", {{"query", "gannet"}, {"limit", 100}});
    for (const auto& h : answer["hits"])
      by_session[h["sessionId"].get<std::string>()].push_back(h["messageId"].get<std::string>());
    return by_session;
  };

  auto found = [&] {
    WaiterDuringSettling during(*state_);
    auto hits = gannet_hits();
    EXPECT_TRUE(during.queued) << "no request came to wait during the settling";
    return hits;
  }();
  // Gone with the object it pointed to.
  EXPECT_FALSE(state_->lock()->db.conn.execute_batch("SELECT wait_for_a_waiter()"));

  auto handed = state_->transcript_checks().try_take();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->session_id, second);
  EXPECT_FALSE(handed->rescan);
  EXPECT_FALSE(state_->transcript_checks().try_take());
  // The second: not settled, its hits as the index had them, the lost messages' included.
  EXPECT_EQ(listed_count(second), 60);
  EXPECT_EQ(found[second].size(), 20u);
  // The first: settled before anyone waited, and searched again: every hit opens, the lost
  // messages' through their stand-ins.
  const auto first_shown = shown_ids(first);
  EXPECT_EQ(listed_count(first), static_cast<int64_t>(first_shown.size()));
  EXPECT_EQ(listed_count(first), 61);
  EXPECT_EQ(found[first].size(), 20u);
  for (const auto& id : found[first]) EXPECT_TRUE(first_shown.contains(id)) << id;

  // Once the second is settled (here by its read), every hit opens.
  const auto second_shown = shown_ids(second);
  const auto again = gannet_hits();
  EXPECT_EQ(again.at(second).size(), 20u);
  for (const auto& id : again.at(second)) EXPECT_TRUE(second_shown.contains(id)) << id;
  EXPECT_EQ(again.at(first), found[first]);
}

// Sessions are handed over in the order they first came, each once while it waits: one posted
// again keeps its place and is rescanned when either post asked for it. Once taken, a session
// posted again is new, with only what that post asks.
TEST(TranscriptChecks, ASessionWaitsOnceInItsFirstPlaceAndKeepsARescan) {
  state::TranscriptChecks checks;
  checks.post("a");
  checks.post("b", true);
  checks.post("a", true);
  checks.post("b");
  checks.post("c");
  checks.post("a");
  std::vector<std::pair<std::string, bool>> taken;
  while (auto next = checks.try_take())
    taken.emplace_back(next->session_id, next->rescan);
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}, {"c", false}}));

  checks.post("a");
  auto again = checks.try_take();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->session_id, "a");
  EXPECT_FALSE(again->rescan);

  // take() waits for the next post: "d" is posted only once the taker is seen asleep in take()
  // with nothing queued, so only a take that waited and was woken by the post can return it. Its
  // context (given a deadline here) ends a wait by throwing runtime::Cancelled.
  EXPECT_FALSE(checks.try_take());
  auto ctx = runtime::RequestCtx::make(runtime::Clock::now() + test_wait::kDefaultDeadline);
  std::atomic<pid_t> taker{0};
  auto posted = std::async(std::launch::async, [&] {
    runtime::CtxScope scope(ctx);
    taker = test_procs::current_tid();
    return checks.take();
  });
  ASSERT_EVENTUALLY(taker.load() != 0 && test_procs::thread_state(taker.load()) == 'S');
  EXPECT_EQ(posted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  checks.post("d", true);
  const state::TranscriptCheck d = posted.get();
  EXPECT_EQ(d.session_id, "d");
  EXPECT_TRUE(d.rescan);
  runtime::CtxScope scope(runtime::RequestCtx::make(runtime::Clock::now()));
  EXPECT_THROW((void)checks.take(), runtime::Cancelled);
}

}  // namespace
}  // namespace read_methods_test

// The methods that read the whole history (search.sessions, search.query, session.list) through
// rpc::handle_request on a real application state: they answer while another holder keeps the
// state's lock, they run beside writes on other threads, and session.list pages.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/endless_statement.h"
#include "common/files.h"
#include "common/method_calls.h"
#include "runtime/cancel.h"
#include "runtime/scheduler.h"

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

}  // namespace
}  // namespace read_methods_test

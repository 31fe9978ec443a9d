// Budgets, responses and the life of one request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/files.h"
#include "common/wait.h"
#include "platform/owed_forces.h"
#include "rpc/dispatch.h"
#include "runtime/handoff.h"
#include "runtime/sleep.h"
#include "serve/budget.h"
#include "serve/lanes.h"
#include "serve/request.h"
#include "serve/request_pool.h"
#include "rpc/wiring.h"
#include "transcripts/durability.h"

namespace serve_request_test {

namespace {

using nlohmann::json;

TEST(ServeBudget, Table) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string method;
    json params;
    std::optional<uint64_t> budget;
  } cases[] = {
      {"session.get", json::object(), 135000},
      {"Tools.execute", json{{"toolName", "Read"}}, 135000},
      {"tools.execute", json{{"toolName", "Bash"}}, 270000},
      {"tools.execute", json{{"toolName", "Bash"}, {"timeoutMs", 1000}}, 211000},
      {"tools.execute", json{{"toolName", "Bash"}, {"timeoutMs", -5}}, 270000},
      {"tools.execute", json{{"toolName", "Bash"}, {"timeoutMs", 1000.0}}, 270000},
      {"tools.execute", json{{"toolName", "Bash"}, {"timeoutMs", "1000"}}, 270000},
      // timeoutMs present but not a timeout: timeout_ms is not consulted
      {"tools.execute", json{{"toolName", "Bash"}, {"timeoutMs", -5}, {"timeout_ms", 5}}, 270000},
      {"tools.execute", json{{"tool_name", "Bash"}, {"timeout_ms", 5}}, 210005},
      {"tools.execute", json{{"toolName", 1}, {"tool_name", "Bash"}}, std::nullopt},
      {"tools.execute", json{{"toolName", "Read"}}, std::nullopt},
      {"tools.execute", json{{"toolName", "Read"}, {"timeout_ms", 5000}}, 215000},
      {"tools.execute", json{{"toolName", "bash"}}, std::nullopt},
      {"tools.execute", json{{"toolName", "Bash"}, {"timeoutMs", max}}, max},
      {"tools.execute", json{{"toolName", "Read"}, {"timeoutMs", max - 1}}, max},
      {"tools.execute", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::request_budget_ms(c.method, c.params), c.budget) << c.method << " " << c.params;
  }
}

TEST(ServeBudget, ExpiryCancelsTheWorkAtItsWait) {
  auto start = std::chrono::steady_clock::now();
  bool unwound = false;
  auto r = rpc::with_request_budget(50, [&]() -> rpc::HandlerResult {
    struct Guard {
      bool& flag;
      ~Guard() { flag = true; }
    } guard{unwound};
    runtime::sleep_for(std::chrono::seconds(30));
    return json("late");
  });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(unwound);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_json_text(),
            R"({"code":-32030,"message":"host rpc budget of 50ms exceeded","data":{"errorCode":"HOST_RPC_TIMEOUT"}})");
}

TEST(ServeBudget, WorkWithinBudgetOrWithoutOne) {
  auto r = rpc::with_request_budget(10000, [] { return rpc::HandlerResult(json(1)); });
  EXPECT_EQ(*r, json(1));
  auto u = rpc::with_request_budget(std::nullopt, [] {
    runtime::sleep_for(std::chrono::milliseconds(20));
    return rpc::HandlerResult(json(2));
  });
  EXPECT_EQ(*u, json(2));
}

TEST(ServeResponse, ResultAndCommitCombinations) {
  Status ok;
  Status bad = fail(err("disk full").context("ignored outer"));
  bad = fail(err("CHECKPOINT: disk full"));
  auto error = rpc::rpc_err(1007, "nope", "NOT_FOUND");
  EXPECT_EQ(rpc::response_line(rpc::response_for(1, json{{"a", 1}}, ok)),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":1}}\n");
  EXPECT_EQ(rpc::response_line(rpc::response_for(1, json{{"a", 1}}, bad)),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1000,\"message\":\"CHECKPOINT: disk "
            "full\",\"data\":{\"errorCode\":\"INTERNAL\"}}}\n");
  EXPECT_EQ(rpc::response_line(rpc::response_for(1, std::unexpected(error), bad)),
            rpc::response_line(rpc::response_for(1, std::unexpected(error), ok)));
}

// What the handler saw of the request scope, and checkpoints it owes on request.
int g_handled = 0;
bool g_saw_scope = false;
std::filesystem::path g_owe;  // empty: owe nothing
bool g_sleep_past_budget = false;

transcripts::InflightRecord checkpoint_record() {
  transcripts::InflightRecord r;
  r.session_id = "s1";
  r.saved_at = "2026-01-01T00:00:00.000Z";
  r.message.id = "m1";
  r.message.role = "assistant";
  return r;
}

rpc::HandlerResult observed_handler(const state::SharedStateHandle& state, rpc::Outgoing& out,
                                    std::string_view method, json params) {
  ++g_handled;
  g_saw_scope = transcripts::durability::in_request_scope();
  if (!g_owe.empty()) {
    if (auto s = transcripts::durability::owe_checkpoint(g_owe, checkpoint_record()); !s)
      return std::unexpected(rpc::rpc_err(1000, s.error().message, "INTERNAL"));
  }
  if (g_sleep_past_budget) runtime::sleep_for(std::chrono::seconds(30));
  return rpc::handle_request(state, out, method, std::move(params));
}

class ServeRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_handled = 0;
    g_saw_scope = g_sleep_past_budget = false;
    g_owe.clear();
    wiring_.handle = &observed_handler;
    auto st = state::AppState::open(dir_.path());
    ASSERT_TRUE(st) << st.error().message;
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    auto [tx, rx] = runtime::make_queue<std::string>();
    out_ = std::move(tx);
    out_rx_ = std::move(rx);
  }

  std::string run(std::string method, json params, json id = 1) {
    failure_.reset();
    return rpc::run_request(state_, wiring_, out_, rpc::IncomingRequest{id, method, params},
                            failure_);
  }

  test_files::TempDir dir_{"velt-serve-request"};
  rpc::ServeWiring wiring_;
  state::SharedStateHandle state_;
  rpc::Outgoing out_;
  rpc::OutgoingReceiver out_rx_;
  std::optional<std::string> failure_;
};

TEST_F(ServeRequestTest, HandshakeGateAndScope) {
  EXPECT_EQ(run("app.health", json::object()),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":1001,\"message\":\"handshake "
            "required\",\"data\":{\"errorCode\":\"UNAUTHORIZED\"}}}\n");
  EXPECT_EQ(g_handled, 1);
  EXPECT_TRUE(g_saw_scope);  // the handler runs inside the request scope
  EXPECT_FALSE(transcripts::durability::in_request_scope());  // and the scope is closed after
  std::string ok = run("app.handshake", json{{"protocolVersion", 11}}, "h");
  EXPECT_EQ(ok.rfind("{\"jsonrpc\":\"2.0\",\"id\":\"h\",\"result\":{\"capabilities\":[\"tools\"", 0), 0u);
  EXPECT_NE(run("nope", json::object()).find("\"code\":-32601,\"message\":\"method not found: nope\""),
            std::string::npos);
  // A checkpoint that cannot be written turns the success into 1000 INTERNAL.
  test_files::write(dir_ / "blocker", "a file where a folder should be");
  g_owe = dir_ / "blocker" / "s1.inflight.json";
  std::string failed = run("app.handshake", json{{"protocolVersion", 11}});
  EXPECT_NE(failed.find("\"error\":{\"code\":1000,"), std::string::npos) << failed;
  EXPECT_FALSE(failure_);
}

// The commit runs outside the request's budget: a handler cancelled by its budget still gets
// its owed checkpoint written before the -32030 answer.
TEST_F(ServeRequestTest, OwedCheckpointIsWrittenAfterTheBudgetExpired) {
  wiring_.budget_override_ms = 50;
  g_owe = dir_ / "s1.inflight.json";
  g_sleep_past_budget = true;
  std::string line = run("app.handshake", json{{"protocolVersion", 11}});
  EXPECT_NE(line.find("\"code\":-32030"), std::string::npos) << line;
  EXPECT_TRUE(std::filesystem::exists(g_owe));
}

// The budget counts from admission: a request whose budget ran out while it was still queued is
// answered -32030 without its handler running.
TEST_F(ServeRequestTest, BudgetThatRanOutWhileQueued) {
  wiring_.budget_override_ms = 50;
  failure_.reset();
  std::string line = rpc::run_request(state_, wiring_, out_,
                                      rpc::IncomingRequest{1, "app.getVersion", json::object()},
                                      failure_, runtime::Clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(line,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"error\":{\"code\":-32030,\"message\":\"host rpc "
            "budget of 50ms exceeded\",\"data\":{\"errorCode\":\"HOST_RPC_TIMEOUT\"}}}\n");
  EXPECT_EQ(g_handled, 0);
  EXPECT_FALSE(failure_);
  // Admitted just now, the same budget is plenty.
  EXPECT_NE(run("app.getVersion", json::object()).find("\"code\":1001"), std::string::npos);
  EXPECT_EQ(g_handled, 1);
}

TEST_F(ServeRequestTest, HandshakeVersions) {
  struct Case {
    json params;
    std::string client;  // empty: accepted
  } cases[] = {
      {json{{"protocolVersion", 11}}, ""},
      {json{{"protocolVersion", (uint64_t{1} << 32) + 11}}, ""},  // only the low 32 bits count
      {json{{"protocolVersion", "11"}}, "0"},
      {json{{"protocolVersion", 11.0}}, "0"},
      {json{{"protocolVersion", -11}}, "0"},
      {json::object(), "0"},
      {json::array({11}), "0"},
      {json{{"protocolVersion", 10}}, "10"},
  };
  for (const auto& c : cases) {
    std::string line = run("app.handshake", c.params);
    if (c.client.empty()) {
      EXPECT_NE(line.find("\"result\""), std::string::npos) << c.params;
    } else {
      EXPECT_NE(line.find("\"code\":1011,\"message\":\"protocol mismatch: client=" + c.client +
                          " host=11\",\"data\":{\"errorCode\":\"PROTOCOL_MISMATCH\"}"),
                std::string::npos)
          << line;
    }
  }
  // A later mismatch leaves the earlier success in force.
  EXPECT_NE(run("nope", json::object()).find("-32601"), std::string::npos);
}

TEST_F(ServeRequestTest, ShutdownRefusesAllButTheHandshake) {
  EXPECT_NE(run("app.handshake", json{{"protocolVersion", 11}}).find("result"), std::string::npos);
  state_->lock()->shutdown();
  EXPECT_NE(run("app.getVersion", json::object()).find(
                "{\"code\":1001,\"message\":\"host is shutting down\",\"data\":{\"errorCode\":"
                "\"HOST_SHUTTING_DOWN\"}}"),
            std::string::npos);
  EXPECT_NE(run("app.handshake", json{{"protocolVersion", 11}}).find("result"), std::string::npos);
}

TEST_F(ServeRequestTest, UnexpectedExceptionIsAnsweredWithItsId) {
  wiring_.handle = [](const state::SharedStateHandle& state, rpc::Outgoing& out,
                       std::string_view m, json params) -> rpc::HandlerResult {
    if (m == "boom") throw std::runtime_error("kaput");
    return observed_handler(state, out, m, std::move(params));
  };
  run("app.handshake", json{{"protocolVersion", 11}});
  std::string line = run("boom", json::object(), json::array({1, "x"}));
  EXPECT_EQ(line,
            "{\"jsonrpc\":\"2.0\",\"id\":[1,\"x\"],\"error\":{\"code\":1000,\"message\":\"request "
            "task failed: kaput\",\"data\":{\"errorCode\":\"INTERNAL\"}}}\n");
  ASSERT_TRUE(failure_);
  EXPECT_EQ(*failure_, "kaput");
  EXPECT_FALSE(transcripts::durability::in_request_scope());  // the owed list was closed
}

// Shutdown against requests in the pool: a request already past the gate (here waiting for the
// state lock inside its handler) finishes normally; a request admitted but still queued when
// the state is marked as shutting down is refused at the gate. The waiter on the state lock
// keeps its thread's turn, so the second request stays queued until the first is done (the
// watchdog is set beyond reach).
TEST_F(ServeRequestTest, ShutdownRefusesQueuedRequestsAndLetsThosePastTheGateFinish) {
  wiring_.handle = &rpc::handle_request;
  ASSERT_NE(run("app.handshake", json{{"protocolVersion", 11}}).find("result"), std::string::npos);
  rpc::RequestPool pool(out_, rpc::PoolOptions{.slots = 2, .answer_threads = 1,
                                               .stall = std::chrono::hours(24)});
  auto start = [&](std::string method, json id) {
    ASSERT_EQ(pool.reserve(rpc::Lane::kSlot), rpc::Admission::kAdmitted);
    pool.start(rpc::Lane::kSlot, [this, method, id](rpc::Outgoing& out) {
      std::optional<std::string> failure;
      return rpc::run_request(state_, wiring_, out, rpc::IncomingRequest{id, method, json::object()},
                              failure);
    });
  };
  auto guard = state_->lock(nullptr);
  start("app.health", "past");
  ASSERT_EVENTUALLY(state_->mutex().waiters() == 1u);  // past the gate, waiting for the lock
  start("app.getVersion", "queued");
  guard->shutdown();
  guard.unlock();
  auto first = out_rx_.recv_until(runtime::Clock::now() + std::chrono::seconds(30), nullptr);
  auto second = out_rx_.recv_until(runtime::Clock::now() + std::chrono::seconds(30), nullptr);
  ASSERT_TRUE(first && second);
  // Answers go out as requests end: the first may still be forcing what it wrote to the device
  // (a wait that lets the queued one through the gate) when the second is refused.
  if (first->find("\"id\":\"queued\"") != std::string::npos) std::swap(first, second);
  EXPECT_EQ(first->rfind("{\"jsonrpc\":\"2.0\",\"id\":\"past\",\"result\":{", 0), 0u) << *first;
  EXPECT_EQ(*second,
            "{\"jsonrpc\":\"2.0\",\"id\":\"queued\",\"error\":{\"code\":1001,\"message\":\"host "
            "is shutting down\",\"data\":{\"errorCode\":\"HOST_SHUTTING_DOWN\"}}}\n");
  pool.close();
  pool.wait_idle();
}

// Counts the hand-offs of the calling thread's turn (runtime/handoff.h), as a request thread's
// scheduler would see them.
class CountingHook final : public runtime::BlockHook {
 public:
  CountingHook() { runtime::set_block_hook(this); }
  ~CountingHook() { runtime::set_block_hook(nullptr); }
  void blocking() noexcept override { ++handoffs; }
  void unblocked() noexcept override {}
  int handoffs = 0;
};

// Something a request's end may force, counting its forces.
class CountedForce final : public platform::Forcible {
 public:
  Status force() override {
    ++forces;
    return {};
  }
  int forces = 0;
};

// A request hands its thread's turn to queued work only when its end has a device round to wait
// for: one that owes nothing (the reads, a write whose log may wait) keeps running, since a
// hand-off wakes a parked thread for the queued work and parks this one after its answer.
TEST_F(ServeRequestTest, OnlyARequestWithForcesToWaitForHandsOffItsTurn) {
  auto counted = std::make_shared<CountedForce>();
  struct Case {
    std::string method;
    bool owe_folder;
    bool owe_log;
    int handoffs;
    int forces;  // of the owed log
  } cases[] = {
      {"app.getVersion", false, false, 0, 0},
      {"settings.get", false, false, 0, 0},
      {"settings.get", false, true, 1, 1},
      {"session.appendMessage", false, true, 0, 0},  // its log may wait
      {"session.appendMessage", true, true, 1, 0},
      {"app.health", true, false, 1, 0},
  };
  // The state's own database commits at its start; what it owes there is nobody's.
  wiring_.handle = &rpc::handle_request;
  ASSERT_NE(run("app.handshake", json{{"protocolVersion", 11}}).find("result"), std::string::npos);
  wiring_.handle = [&](const state::SharedStateHandle& state, rpc::Outgoing& out,
                       std::string_view method, json params) -> rpc::HandlerResult {
    const Case& c = *std::find_if(std::begin(cases), std::end(cases), [&](const Case& k) {
      return k.method == method && k.owe_folder == params.value("folder", false) &&
             k.owe_log == params.value("log", false);
    });
    if (c.owe_folder) {
      EXPECT_TRUE(platform::owe_dir_sync(dir_.path()));
    }
    if (c.owe_log) platform::owe_force(counted);
    return rpc::handle_request(state, out, "app.getVersion", json::object());
  };
  for (const auto& c : cases) {
    counted->forces = 0;
    CountingHook hook;
    std::string line = run(c.method, json{{"folder", c.owe_folder}, {"log", c.owe_log}});
    EXPECT_NE(line.find("\"result\""), std::string::npos) << line;
    EXPECT_EQ(hook.handoffs, c.handoffs) << c.method << " folder " << c.owe_folder << " log "
                                         << c.owe_log;
    EXPECT_EQ(counted->forces, c.forces) << c.method;
    EXPECT_FALSE(platform::in_force_scope());
  }
}

TEST_F(ServeRequestTest, TheRealReadsHandOffNothingAndAStoredSettingDoes) {
  ASSERT_NE(run("app.handshake", json{{"protocolVersion", 11}}).find("result"), std::string::npos);
  wiring_.handle = &rpc::handle_request;
  struct Case {
    std::string method;
    json params;
    int handoffs;
  } cases[] = {
      {"app.handshake", json{{"protocolVersion", 11}}, 0},
      {"settings.get", json::object(), 0},
      {"app.health", json::object(), 0},
      {"settings.set", json{{"theme", "dark"}}, 1},  // its commit's log is forced before the answer
  };
  for (const auto& c : cases) {
    CountingHook hook;
    std::string line = run(c.method, c.params);
    EXPECT_NE(line.find("\"result\""), std::string::npos) << c.method << ": " << line;
    EXPECT_EQ(hook.handoffs, c.handoffs) << c.method;
  }
}

TEST(ServeDispatch, AnswerMethods) {
  for (auto m : {"permissions.resolve", "plugins.resolveExecution", "tools.abort"})
    EXPECT_TRUE(rpc::is_answer_method(m)) << m;
  for (auto m : {"tools.execute", "permissions.evaluate", "Tools.abort"})
    EXPECT_FALSE(rpc::is_answer_method(m)) << m;
}

}  // namespace

}  // namespace serve_request_test

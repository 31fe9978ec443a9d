// The user decides, host by host: a filtered command's connection to a host in neither list
// waits for the user's answer to a `permissions.request` of kind "host", in every permission
// mode; the answer holds for that connection, the session or the project, or refuses. Real curl
// in the sandbox against the test's own server, under names the proxy resolves through the
// test's hosts file. An answer never opens this machine's own or a private network's addresses,
// so the server stands in a network of the test's own, at an address in no such range.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/egress/sandbox_network.h"
#include "common/files.h"
#include "common/method_calls.h"
#include "common/private_network.h"
#include "common/wait.h"
#include "egress/loopback_servers.h"
#include "tools/runner/runner_sandbox.h"
#include "turn/host_grants.h"

namespace host_permission_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class HostPermission : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override {
    if (!test_net::inside()) GTEST_SKIP() << "runs in a private network (HostPermissionNetwork)";
    if (auto cause = tools::sandbox_unavailable_cause(tools::sandbox_support(), false))
      GTEST_SKIP() << *cause;
    test_net::loopback_with({});
    test_files::write(hosts_file_, std::string(test_net::kPeer) + " pkg.test other.test\n");
    egress::set_hosts_file_for_tests(hosts_file_);
    ASSERT_TRUE(open(data_.path()));
    fs::create_directories(ws_.path() / "p");
    workspace_ = fs::canonical(ws_.path() / "p");
    session_ = new_session("auto");
    test_files::write(www_ / "hello.txt", "hello through the proxy\n");
    server_.emplace(www_);
    ASSERT_TRUE(server_->ready());
    port_ = std::to_string(kPort);
    ok("settings.set", {{"shellSandbox", {{"network", "ask"}}}});
  }
  void TearDown() override {
    server_.reset();
    close();
  }

  std::string new_session(const char* permission_mode, const char* mode = "agent") {
    std::string id = ok("session.create", {{"projectPath", workspace_.string()}})["session"]["id"];
    ok("session.configure", {{"id", id}, {"mode", mode}, {"permissionMode", permission_mode}});
    return id;
  }

  json params(const std::string& session, const std::string& command, int timeout_ms) {
    return {{"sessionId", session},
            {"toolCallId", "call-" + std::to_string(++calls_)},
            {"toolName", "Bash"},
            {"args", {{"command", command}}},
            {"timeoutMs", timeout_ms},
            {"mode", "agent"},
            {"expectedCommandShellId", "bash"},
            {"expectedCommandShellDialect", "posix"}};
  }

  // A call run on a request thread of its own, so the test can answer what it asks.
  class Running {
   public:
    Running(HostPermission& t, json p) : t_(t) {
      rpc::Outgoing out = t.out_;
      thread_ = std::thread([this, p = std::move(p), out]() mutable {
        auto r = rpc::handle_request(t_.state_, out, "tools.execute", p);
        result_ = r ? *r : json{{"rpcError", r.error().to_json_text()}};
      });
    }
    ~Running() {
      if (thread_.joinable()) thread_.join();
    }
    json result() {
      thread_.join();
      return result_;
    }

   private:
    HostPermission& t_;
    std::thread thread_;
    json result_;
  };

  // The session's waiting requests.
  json pending(const std::string& session) {
    return ok("permissions.pending", {{"sessionId", session}})["requests"];
  }
  // The one request the session is asked, once it is there.
  json asked(const std::string& session) {
    json requests;
    EXPECT_TRUE(test_wait::eventually([&] {
      requests = pending(session);
      return !requests.empty();
    }));
    EXPECT_EQ(requests.size(), 1u) << requests.dump();
    return requests.empty() ? json() : requests[0];
  }
  void answer(const json& request, const char* decision) {
    ok("permissions.resolve", {{"requestId", request["requestId"]}, {"decision", decision}});
  }
  std::string curl(const char* host = "pkg.test") {
    return std::string("curl -sS --fail --max-time 60 http://") + host + ":" + port_ + "/hello.txt";
  }
  // The `permissions.request` notifications sent so far (others are skipped).
  std::vector<json> requests_sent() {
    std::vector<json> out;
    while (auto line = queue_.second.try_recv()) {
      json n = json::parse(*line);
      if (n["method"] == "permissions.request") out.push_back(n["params"]);
    }
    return out;
  }

  test_files::TempDir data_{"velt-hostask-data"};
  test_files::TempDir ws_{"velt-hostask-ws"};
  test_files::TempDir files_{"velt-hostask-files"};
  fs::path hosts_file_ = files_ / "hosts";
  fs::path www_ = files_ / "www";
  std::optional<test_net::PeerServer> server_;
  static constexpr int kPort = 80;
  std::string port_;
  fs::path workspace_;
  std::string session_;
  int calls_ = 0;
};

TEST(HostPermissionNetwork, RunsInAPrivateNetwork) { test_net::rerun_inside("HostPermission.*"); }

TEST_F(HostPermission, AutoModeAsksAndAllowOnceAsksAgainOnTheNextCall) {
  (void)requests_sent();
  Running first(*this, params(session_, curl(), 60000));
  json request = asked(session_);
  EXPECT_EQ(request["kind"], "host");
  EXPECT_EQ(request["host"], "pkg.test");
  EXPECT_EQ(request["port"], kPort);
  EXPECT_EQ(request["command"], curl());
  EXPECT_EQ(request["toolName"], "Bash");
  EXPECT_EQ(request["toolCallId"], "call-1");
  EXPECT_EQ(request["sessionId"], session_);
  EXPECT_EQ(request["reason"], "The command connects to pkg.test:" + port_ +
                                   ", which neither shellSandbox.allowedHosts nor "
                                   "shellSandbox.deniedHosts names");
  answer(request, "allow-once");
  json r = first.result();
  EXPECT_EQ(r["content"]["stdout"], "hello through the proxy\n") << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["hosts"],
            json::array({{{"host", "pkg.test"}, {"port", kPort}, {"reached", true}}}));
  std::vector<json> sent = requests_sent();
  ASSERT_EQ(sent.size(), 1u);
  json listed = request;
  listed.erase("createdAt");
  EXPECT_EQ(sent[0], listed);

  // Once was for that connection: the next call asks again.
  Running second(*this, params(session_, curl(), 60000));
  answer(asked(session_), "allow-once");
  EXPECT_EQ(second.result()["content"]["stdout"], "hello through the proxy\n");
}

TEST_F(HostPermission, DenyRefusesAndLaterConnectionsOfTheSessionAreRefusedWithoutAsking) {
  Running first(*this, params(session_, curl(), 60000));
  answer(asked(session_), "deny");
  json r = first.result();
  EXPECT_NE(r["content"]["exitCode"], 0) << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["why"], "the user refused pkg.test:" + port_);
  EXPECT_EQ(r["content"]["sandbox"]["refused"],
            "connecting to pkg.test:" + port_ +
                " was refused by the sandbox (the user refused "
                "pkg.test:" +
                port_ +
                "): add \"pkg.test\" to shellSandbox.allowedHosts to let "
                "commands reach it");

  r = ok("tools.execute", params(session_, curl(), 60000));
  EXPECT_NE(r["content"]["exitCode"], 0);
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["why"],
            "the user refused pkg.test:" + port_ + " for this session");
  EXPECT_EQ(pending(session_), json::array());
  // Another session is asked afresh.
  const std::string other = new_session("auto");
  Running third(*this, params(other, curl(), 60000));
  answer(asked(other), "allow-once");
  EXPECT_EQ(third.result()["content"]["stdout"], "hello through the proxy\n");
}

TEST_F(HostPermission, AllowSessionHoldsForTheSessionAndAllowAlwaysForTheProject) {
  Running first(*this, params(session_, curl(), 60000));
  answer(asked(session_), "allow-session");
  EXPECT_EQ(first.result()["content"]["stdout"], "hello through the proxy\n");
  json r = ok("tools.execute", params(session_, curl(), 60000));
  EXPECT_EQ(r["content"]["stdout"], "hello through the proxy\n") << r.dump();

  // A session's answer is the session's only.
  const std::string second = new_session("ask");
  Running asking(*this, params(second, curl(), 60000));
  json bash_request = asked(second);  // the Bash call itself, in "ask" mode
  EXPECT_FALSE(bash_request.contains("kind"));
  answer(bash_request, "allow-once");
  answer(asked(second), "allow-always");
  EXPECT_EQ(asking.result()["content"]["stdout"], "hello through the proxy\n");

  // Always: a new session of the project reaches it without asking; the project keeps it in the
  // database, where the next start of the host reads it.
  const std::string third = new_session("auto");
  r = ok("tools.execute", params(third, curl(), 60000));
  EXPECT_EQ(r["content"]["stdout"], "hello through the proxy\n") << r.dump();
  EXPECT_EQ(pending(third), json::array());
  {
    auto st = state_->lock();
    auto kept = permissions::project_allowed_hosts(st->db, workspace_.string());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, std::vector<std::string>{"pkg.test:" + port_});
  }
  // The setting's denied hosts still win over the project's.
  ok("settings.set", {{"shellSandbox", {{"network", "ask"}, {"deniedHosts", {"pkg.test"}}}}});
  r = ok("tools.execute", params(new_session("auto"), curl(), 60000));
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["why"], "pkg.test is in shellSandbox.deniedHosts");
}

TEST_F(HostPermission, ConnectionsToOneHostShareItsOpenRequest) {
  Running both(
      *this,
      params(session_,
             "(" + curl() + " > a.txt) & (" + curl() + " > b.txt) & wait; cat a.txt b.txt", 60000));
  json request = asked(session_);
  // Both connections are held by now or soon; neither makes a second request.
  EXPECT_EVENTUALLY(ok("app.health")["sandbox"]["proxy"]["connections"].get<int>() >= 2);
  EXPECT_EQ(pending(session_).size(), 1u);
  answer(request, "allow-once");
  json r = both.result();
  EXPECT_EQ(r["content"]["stdout"], "hello through the proxy\nhello through the proxy\n")
      << r.dump();
}

TEST_F(HostPermission, AnUnansweredRequestEndsWithItsCallAndRefuses) {
  Running waiting(*this, params(session_, curl(), 10000));
  json request = asked(session_);
  json r = waiting.result();
  EXPECT_EQ(r["errorCode"], "TOOL_TIMEOUT") << r.dump();
  EXPECT_EQ(pending(session_), json::array());
  EXPECT_EQ(error("permissions.resolve",
                  {{"requestId", request["requestId"]}, {"decision", "allow-once"}})["errorCode"],
            "NOT_FOUND");
}

// Nobody answers: the request times out, as a tool call's does, well before the command's own
// time-out; its connection is refused, the result says why, and the request is withdrawn. The
// next call asks again (a time-out is no answer).
TEST_F(HostPermission, AnUnansweredRequestTimesOutAndItsConnectionIsRefused) {
  state_->lock()->host_answer_timeout = std::chrono::milliseconds(1500);
  Running waiting(*this, params(session_, curl(), 60000));
  json request = asked(session_);
  json r = waiting.result();
  EXPECT_NE(r["content"]["exitCode"], 0) << r.dump();
  const std::string why =
      "the request to reach pkg.test:" + port_ + " timed out: nobody answered it within 1.5 s";
  EXPECT_EQ(
      r["content"]["sandbox"]["hosts"],
      json::array({{{"host", "pkg.test"}, {"port", kPort}, {"reached", false}, {"why", why}}}))
      << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["refused"],
            "connecting to pkg.test:" + port_ + " was refused by the sandbox (" + why +
                "): add \"pkg.test\" to shellSandbox.allowedHosts to let commands reach it");
  EXPECT_EQ(pending(session_), json::array());
  EXPECT_EQ(error("permissions.resolve",
                  {{"requestId", request["requestId"]}, {"decision", "allow-once"}})["errorCode"],
            "NOT_FOUND");

  state_->lock()->host_answer_timeout = permissions::kHostAnswerTimeout;
  Running again(*this, params(session_, curl(), 60000));
  answer(asked(session_), "allow-once");
  EXPECT_EQ(again.result()["content"]["stdout"], "hello through the proxy\n");
}

TEST_F(HostPermission, PlanSessionsRefuseAnUnlistedHostWithoutAsking) {
  const std::string plan = new_session("auto", "plan");
  json r = ok("tools.execute", params(plan, curl(), 60000));
  EXPECT_NE(r["content"]["exitCode"], 0) << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["level"], "read-only");
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["why"],
            "pkg.test is not in shellSandbox.allowedHosts, and a plan session does not ask");
  EXPECT_EQ(r["content"]["sandbox"]["refused"],
            "connecting to pkg.test:" + port_ +
                " was refused by the sandbox (pkg.test is not in "
                "shellSandbox.allowedHosts, and a plan session does not ask): add \"pkg.test\" to "
                "shellSandbox.allowedHosts to let commands reach it");
  EXPECT_EQ(pending(plan), json::array());
  // A listed host is reached in plan sessions as anywhere.
  ok("settings.set", {{"shellSandbox", {{"network", "ask"}, {"allowedHosts", {"pkg.test"}}}}});
  r = ok("tools.execute", params(plan, curl(), 60000));
  EXPECT_EQ(r["content"]["stdout"], "hello through the proxy\n") << r.dump();
}

TEST_F(HostPermission, AScheduledRunRefusesWithoutAskingAndItsRecordSaysWhatToDo) {
  const json task = ok("scheduled.create", {{"prompt", "fetch"},
                                            {"workspacePath", workspace_.string()},
                                            {"permissionMode", "auto"}})["task"];
  const json run = ok("scheduled.run", {{"id", task["id"]}});
  const std::string session = run["sessionId"];
  json r = ok("tools.execute", params(session, curl() + "; " + curl(), 60000));
  EXPECT_NE(r["content"]["exitCode"], 0) << r.dump();
  const std::string why =
      "pkg.test is not in shellSandbox.allowedHosts, and a scheduled run does not ask";
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["why"], why);
  EXPECT_EQ(pending(session), json::array());
  const json refused = json::array({{{"host", "pkg.test"},
                                     {"port", kPort},
                                     {"why", why},
                                     {"howToAllow",
                                      "add \"pkg.test\" to shellSandbox.allowedHosts "
                                      "to let commands reach it"}}});
  json runs = ok("scheduled.listRuns", {{"taskId", task["id"]}})["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["refusedHosts"], refused) << runs.dump();
  ok("scheduled.finishRun", {{"runId", run["runId"]}});
  EXPECT_EQ(ok("scheduled.listRuns", {{"latestPerTask", true}})["runs"][0]["refusedHosts"],
            refused);

  // Once the run is over, the session's user is there to be asked again.
  Running asking(*this, params(session, curl(), 60000));
  answer(asked(session), "allow-once");
  EXPECT_EQ(asking.result()["content"]["stdout"], "hello through the proxy\n");
  ok("scheduled.delete", {{"id", task["id"]}});
  auto st = state_->lock();
  auto keys = st->db.kv_keys("taskRunRefusedHosts");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
}

}  // namespace
}  // namespace host_permission_test

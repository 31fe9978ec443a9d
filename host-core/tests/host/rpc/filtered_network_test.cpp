// Bash commands whose network is filtered ("ask"): through the host's proxy they reach the hosts
// of the setting's list, by the names clients ask for, and nothing else; each result says which
// hosts were reached and refused. Servers are the test's own, on loopback, under names the
// proxy resolves through the test's hosts file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/egress/sandbox_network.h"
#include "common/files.h"
#include "common/method_calls.h"
#include "egress/loopback_servers.h"
#include "tools/runner/runner_sandbox.h"

namespace filtered_network_test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FilteredNetwork : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override {
    if (auto cause = tools::sandbox_unavailable_cause(tools::sandbox_support(), false))
      GTEST_SKIP() << *cause;
    // Names of the test's servers; the process's proxy reads the file at each look-up.
    test_files::write(hosts_file_, "127.0.0.1 pkg.test other.test a.wild.test\n");
    egress::set_hosts_file_for_tests(hosts_file_);
    ASSERT_TRUE(open(data_.path()));
    fs::create_directories(ws_.path() / "p");
    workspace_ = fs::canonical(ws_.path() / "p");
    session_ = ok("session.create", {{"projectPath", workspace_.string()}})["session"]["id"];
    ok("session.configure", {{"id", session_}, {"mode", "agent"}, {"permissionMode", "auto"}});
    test_files::write(www_ / "hello.txt", "hello through the proxy\n");
  }
  void TearDown() override { close(); }

  json bash(const std::string& command) {
    json p = {{"sessionId", session_},
              {"toolCallId", "call-" + std::to_string(++calls_)},
              {"toolName", "Bash"},
              {"args", {{"command", command}}},
              {"mode", "agent"},
              {"expectedCommandShellId", "bash"},
              {"expectedCommandShellDialect", "posix"}};
    return ok("tools.execute", p);
  }

  // Hosts files and certificates outside the sandbox's private /tmp stay out of its sight; the
  // certificate the command needs goes to the workspace.
  test_files::TempDir data_{"velt-egress-data"};
  test_files::TempDir ws_{"velt-egress-ws"};
  test_files::TempDir files_{"velt-egress-files"};
  fs::path hosts_file_ = files_ / "hosts";
  fs::path www_ = files_ / "www";
  fs::path workspace_;
  std::string session_;
  int calls_ = 0;
};

TEST_F(FilteredNetwork, OnlyTheListedHostsAreReachedAndTheResultSaysSo) {
  egress_test::FileServer plain(www_);
  ASSERT_NE(plain.port(), 0);
  const std::string port = std::to_string(plain.port());
  ok("settings.set",
     {{"shellSandbox", {{"network", "ask"}, {"allowedHosts", {"pkg.test", "*.wild.test"}}}}});

  json r = bash(
      "echo $HTTP_PROXY $HTTPS_PROXY $ALL_PROXY $no_proxy; curl -sS --max-time 20 "
      "http://pkg.test:" +
      port + "/hello.txt");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["content"]["stdout"],
            "http://127.0.0.1:3128 http://127.0.0.1:3128 socks5h://127.0.0.1:3128 "
            "localhost,127.0.0.1,::1\nhello through the proxy\n");
  EXPECT_EQ(r["content"]["sandbox"]["network"], "ask");
  EXPECT_EQ(r["content"]["sandbox"]["hosts"],
            json::array({{{"host", "pkg.test"}, {"port", plain.port()}, {"reached", true}}}));

  // A host in no list is refused, and the failed command is told which and how to allow it.
  r = bash("curl -sS --fail --max-time 20 http://other.test:" + port + "/hello.txt");
  EXPECT_NE(r["content"]["exitCode"], 0) << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["refused"],
            "connecting to other.test:" + port +
                " was refused by the sandbox (other.test is not in shellSandbox.allowedHosts): "
                "add \"other.test\" to shellSandbox.allowedHosts to let commands reach it");
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["reached"], false);

  // A name a wildcard allows may not land on this machine's own addresses: only a host named
  // exactly may.
  r = bash("curl -sS --max-time 20 http://a.wild.test:" + port + "/hello.txt");
  EXPECT_NE(r["content"]["stdout"], "hello through the proxy\n");
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["why"],
            "a.wild.test resolves to 127.0.0.1, an address of this machine or a private network; "
            "only a host allowed by name may reach one");

  // A program that ignores the proxy reaches nothing, not even the address it resolved itself.
  r = bash("python3 -c \"import socket; socket.create_connection(('127.0.0.1', " + port +
           "), timeout=5)\" && echo reached");
  EXPECT_EQ(r["content"]["stdout"], "") << r.dump();
  EXPECT_NE(r["content"]["exitCode"], 0);
  EXPECT_EQ(ok("app.health")["sandbox"]["proxy"]["running"], true);
}

TEST_F(FilteredNetwork, GitClonesOverHttpsAndOverSocks5) {
  auto pem = egress_test::make_certificate(files_.path(), {"pkg.test"});
  fs::copy_file(pem, workspace_ / "ca.pem");
  auto git = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return egress_test::run(argv, true);
  };
  const std::string repo = (files_ / "src").string();
  ASSERT_EQ(git({"init", "-q", repo}).status, 0);
  test_files::write(files_ / "src" / "README", "from the test's server\n");
  ASSERT_EQ(git({"-C", repo, "add", "README"}).status, 0);
  ASSERT_EQ(
      git({"-C", repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one"}).status,
      0);
  ASSERT_EQ(git({"clone", "-q", "--bare", repo, (www_ / "repo.git").string()}).status, 0);
  ASSERT_EQ(git({"-C", (www_ / "repo.git").string(), "update-server-info"}).status, 0);
  egress_test::FileServer tls(www_, pem);
  egress_test::FileServer plain(www_);
  ok("settings.set", {{"shellSandbox", {{"network", "ask"}, {"allowedHosts", {"pkg.test"}}}}});

  json probe = bash("curl -sS http://pkg.test:" + std::to_string(plain.port()) + "/repo.git/HEAD");
  EXPECT_EQ(probe["content"]["stdout"], "ref: refs/heads/master\n") << probe.dump();
  json r = bash("GIT_SSL_CAINFO=$PWD/ca.pem git clone -q https://pkg.test:" +
                std::to_string(tls.port()) + "/repo.git over-https && cat over-https/README");
  EXPECT_EQ(r["content"]["stdout"], "from the test's server\n") << r.dump();
  r = bash("git -c http.proxy=$ALL_PROXY clone -q http://pkg.test:" + std::to_string(plain.port()) +
           "/repo.git over-socks && cat over-socks/README");
  EXPECT_EQ(r["content"]["stdout"], "from the test's server\n") << r.dump();
}

}  // namespace
}  // namespace filtered_network_test

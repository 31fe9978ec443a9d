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
  ok("settings.set", {{"shellSandbox",
                       {{"network", "ask"},
                        {"allowedHosts", {"pkg.test", "*.wild.test"}},
                        {"deniedHosts", {"other.test"}}}}});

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

  // A denied host is refused without asking, and the failed command is told which and how to
  // allow it (a host in no list is put to the user: host_permission_test.cpp).
  r = bash("curl -sS --fail --max-time 20 http://other.test:" + port + "/hello.txt");
  EXPECT_NE(r["content"]["exitCode"], 0) << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["refused"],
            "connecting to other.test:" + port +
                " was refused by the sandbox (other.test is in shellSandbox.deniedHosts): "
                "take it out of shellSandbox.deniedHosts to let commands reach it");
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["reached"], false);

  // A name a wildcard allows may not land on this machine's own addresses: only a host named
  // exactly may.
  r = bash("curl -sS --max-time 20 http://a.wild.test:" + port + "/hello.txt");
  EXPECT_NE(r["content"]["stdout"], "hello through the proxy\n");
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["why"],
            "a.wild.test resolves to 127.0.0.1, a loopback address of this machine; only a "
            "pattern in shellSandbox.allowedHosts that names a.wild.test exactly lets commands "
            "reach it");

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

// Package managers through the proxy, against stand-ins the test serves: a directory served over
// http as a simple index (pip) and a registry document (npm), under a name the list allows.
TEST_F(FilteredNetwork, PipAndNpmReachAnAllowedPackageServer) {
  fs::create_directories(www_ / "simple" / "demo");
  const std::string wheel = (www_ / "simple" / "demo" / "demo-1.0-py3-none-any.whl").string();
  ASSERT_EQ(egress_test::run({"python3", "-c",
                              "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                              "    z.writestr('demo/__init__.py', '')\n"
                              "    z.writestr('demo-1.0.dist-info/METADATA',"
                              " 'Metadata-Version: 2.1\\nName: demo\\nVersion: 1.0\\n')\n"
                              "    z.writestr('demo-1.0.dist-info/WHEEL', 'Wheel-Version: 1.0\\n"
                              "Generator: test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
                              "    z.writestr('demo-1.0.dist-info/RECORD', '')\n",
                              wheel},
                             true)
                .status,
            0);
  test_files::write(www_ / "demo",
                    R"({"name":"demo","dist-tags":{"latest":"1.2.3"},"versions":{"1.2.3":{)"
                    R"("name":"demo","version":"1.2.3","description":"a stand-in package","dist":{)"
                    R"("tarball":"http://pkg.test/demo/-/demo-1.2.3.tgz","shasum":"00"}}}})");
  egress_test::FileServer server(www_);
  ASSERT_NE(server.port(), 0);
  const std::string base = "http://pkg.test:" + std::to_string(server.port());
  ok("settings.set", {{"shellSandbox", {{"network", "ask"}, {"allowedHosts", {"pkg.test"}}}}});

  json r = bash(
      "python3 -m pip download --no-cache-dir --disable-pip-version-check --no-deps "
      "--trusted-host pkg.test --index-url " +
      base +
      "/simple/ -d dl demo >/dev/null "
      "&& ls dl");
  EXPECT_EQ(r["content"]["stdout"], "demo-1.0-py3-none-any.whl\n") << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["reached"], true);

  r = bash("npm view demo description --registry " + base + "/ --cache /tmp/npm-cache");
  EXPECT_EQ(r["content"]["stdout"], "a stand-in package\n") << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["hosts"],
            json::array({{{"host", "pkg.test"}, {"port", server.port()}, {"reached", true}}}));
}

// A job the command leaves running keeps no connection past its call: the call's channel closes
// with the call, and the job's tunnel with the channel.
TEST_F(FilteredNetwork, AConnectionEndsWithItsCall) {
  egress_test::StreamServer echo;
  ok("settings.set", {{"shellSandbox", {{"network", "ask"}, {"allowedHosts", {"pkg.test"}}}}});
  test_files::write(workspace_ / "hold.py",
                    "import socket\n"
                    "s = socket.create_connection(('127.0.0.1', 3128))\n"
                    "s.sendall(b'CONNECT pkg.test:" +
                        std::to_string(echo.port()) +
                        " HTTP/1.1\\r\\n\\r\\nE')\n"
                        "s.recv(4096)\n"
                        "open('open', 'w').close()\n"
                        "s.settimeout(60)\n"
                        "while s.recv(4096): pass\n"
                        "open('closed', 'w').close()\n");
  json r = bash(
      "nohup python3 hold.py >/dev/null 2>&1 & "
      "while [ ! -e open ]; do sleep 0.05; done; echo held");
  EXPECT_EQ(r["content"]["stdout"], "held\n") << r.dump();
  EXPECT_EQ(r["content"]["sandbox"]["hosts"][0]["reached"], true) << r.dump();
  ASSERT_EVENTUALLY(fs::exists(workspace_ / "closed"));
  ASSERT_EVENTUALLY(ok("app.health")["sandbox"]["proxy"]["connections"] == 0);
}

}  // namespace
}  // namespace filtered_network_test

// A network of the test's own, for tests whose servers must stand at addresses the machine does
// not otherwise have: the test binary runs the chosen tests again inside a new network namespace
// (and, when not run as root, a new user namespace in which it is root), where nothing but what
// the test made listens, and a peer namespace joined by a pair of virtual interfaces holds a
// server at an address that is neither this machine's nor a private network's:
//
//   TEST(MySuiteNetwork, RunsInAPrivateNetwork) { PRIVATE_NETWORK_RERUN("MySuite.*"); }
//   // MySuite's fixture: if (!test_net::inside()) GTEST_SKIP() << "...";
//
// Everything started is ended by its pid; the namespaces end with their last process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "egress/loopback_servers.h"

namespace test_net {

inline constexpr const char* kInsideVar = "VELT_TEST_PRIVATE_NETWORK";
// This side of the pair, and the peer's (TEST-NET-3: in no local or private range).
inline constexpr const char* kThisSide = "203.0.113.1";
inline constexpr const char* kPeer = "203.0.113.2";

inline bool inside() { return std::getenv(kInsideVar) != nullptr; }

// Runs `argv` (a command of the test's own: ip, nsenter), failing the test when it fails.
inline void must(const std::vector<std::string>& argv) {
  egress_test::Run r = egress_test::run(argv, true);
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  ASSERT_EQ(r.status, 0) << line << "\n" << r.out;
}

// Runs this binary's tests matching `filter` inside a new network namespace; its output and
// whether it passed. Skipped where no namespace can be made (no unshare, or not allowed).
inline void rerun_inside(const std::string& filter) {
  if (inside()) GTEST_SKIP() << "already inside";
  std::vector<std::string> unshare{"unshare", "--net"};
  if (::geteuid() != 0) unshare.insert(unshare.end(), {"--user", "--map-root-user"});
  std::vector<std::string> probe = unshare;
  probe.push_back("true");
  if (egress_test::Run p = egress_test::run(probe, true); p.status != 0)
    GTEST_SKIP() << "no network namespace can be made here: " << p.out;
  std::vector<std::string> argv{"env", std::string(kInsideVar) + "=1"};
  argv.insert(argv.end(), unshare.begin(), unshare.end());
  argv.insert(argv.end(), {std::filesystem::read_symlink("/proc/self/exe").string(),
                           "--gtest_filter=" + filter, "--gtest_brief=1"});
  egress_test::Run r = egress_test::run(argv, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
}

// Inside: the loopback up, with `addresses` ("169.254.169.254/32") added to it.
inline void loopback_with(const std::vector<std::string>& addresses) {
  must({"ip", "link", "set", "lo", "up"});
  for (const std::string& a : addresses) must({"ip", "addr", "add", a, "dev", "lo"});
}

// A file server over `root` on port 80 of kPeer, in a network namespace of its own joined to
// this one (which gets kThisSide); ended by its pid.
class PeerServer {
 public:
  explicit PeerServer(const std::filesystem::path& root) {
    std::string line = egress_test::spawn_first_line(
        {"unshare", "--net", "python3", "-c", kScript, root.string()}, pid_);
    if (line != "ready") return;
    const std::string pid = std::to_string(pid_);
    must({"ip", "link", "add", "velt-peer0", "type", "veth", "peer", "name", "velt-peer1"});
    must({"ip", "link", "set", "velt-peer1", "netns", pid});
    must({"ip", "addr", "add", std::string(kThisSide) + "/24", "dev", "velt-peer0"});
    must({"ip", "link", "set", "velt-peer0", "up"});
    must({"nsenter", "-t", pid, "-n", "ip", "addr", "add", std::string(kPeer) + "/24", "dev",
          "velt-peer1"});
    must({"nsenter", "-t", pid, "-n", "ip", "link", "set", "velt-peer1", "up"});
    ready_ = true;
  }
  ~PeerServer() {
    // Both ends go now, not when the namespace's end is cleaned up later: the next test's pair
    // takes the same names and addresses.
    if (ready_) egress_test::run({"ip", "link", "del", "velt-peer0"}, true);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;
  bool ready() const { return ready_; }

 private:
  static constexpr const char* kScript = R"PY(
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('0.0.0.0', 80), functools.partial(Handler, directory=sys.argv[1]))
print('ready', flush=True)
server.serve_forever()
)PY";
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_net

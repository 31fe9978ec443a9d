// The loopback WebDAV servers of tests/webdav, started and stopped by a test.
//
//   test_files::TempDir dir;
//   std::string why;
//   auto server = test_webdav::Server::start(test_webdav::Kind::kNephele, dir.path(), &why);
//   if (!server) SKIP_WITHOUT_SERVER(why);   // only when the server truly cannot start
//   ... server->url("/") ...
//
// Each server is a node script that prints "listening <port>" and ends when its standard input
// closes (so a crashed test leaves nothing running); the owner also sends SIGTERM and reaps it.
//   kNephele       node tests/webdav/nephele.mjs <folder>/root 0 (content entity tags)
//   kApache        node tests/webdav/apache.mjs <folder> (Debian apache2, mod_dav_fs), serving
//                  <folder>/root; weak entity tags right after a write
//   kApacheDigest  the same with "FileETag Digest"
//   kRclone, kNginx, kLighttpd
//                  node tests/webdav/packaged.mjs rclone|nginx|lighttpd <folder>: rclone serve
//                  webdav, nginx with its DAV module and dav-ext, lighttpd with mod_webdav, from
//                  Debian's packages, serving <folder>/root
//   kFaultProxy    node tests/webdav/fault_proxy.mjs --target <url> --port 0 (rules: send_line)
// `extra_args` go to the script after its own (the proxy's --log <file>, --quiet).
//
// SKIP_WITHOUT_SERVER(message) skips a test whose server cannot start; in CI (CI=true) it fails
// the test instead, naming the server and why: a run where `npm ci` or a package failed must not
// pass without the tests that need these servers.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/spawn.h"

namespace test_webdav {

// Why the last server that could not start did not (empty when all started).
inline std::string& last_failure() {
  static std::string why;
  return why;
}

inline bool servers_required() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

enum class Kind { kNephele, kApache, kApacheDigest, kFaultProxy, kRclone, kNginx, kLighttpd };

inline std::filesystem::path scripts_dir() {
  return std::filesystem::path(VELT_TEST_SOURCE_DIR) / ".." / ".." / "tests" / "webdav";
}

class Server {
 public:
  // Starts the server (the proxy: in front of `target`). nullopt with the reason in `why` when
  // it cannot start (node or apache2 missing, the npm packages not installed, a start failure).
  static std::unique_ptr<Server> start(Kind kind, const std::filesystem::path& folder,
                                       std::string* why, const std::string& target = "",
                                       const std::vector<std::string>& extra_args = {}) {
    const auto dir = scripts_dir();
    auto node = platform::find_program("node", getenv("PATH") ? getenv("PATH") : "");
    if (!node) return none(why, "node is not installed");
    if (kind == Kind::kNephele && !std::filesystem::exists(dir / "node_modules" / "nephele"))
      return none(why, "tests/webdav/node_modules is missing (./dev setup runs npm ci there)");
    platform::SpawnOptions opt;
    opt.program = *node;
    switch (kind) {
      case Kind::kNephele:
        std::filesystem::create_directories(folder / "root");
        opt.args = {(dir / "nephele.mjs").string(), (folder / "root").string(), "0"};
        break;
      case Kind::kApache:
      case Kind::kApacheDigest:
        if (!std::filesystem::exists("/usr/sbin/apache2"))
          return none(why, "apache2 is not installed");
        opt.args = {(dir / "apache.mjs").string(), folder.string()};
        if (kind == Kind::kApacheDigest) opt.args.push_back("--digest");
        break;
      case Kind::kFaultProxy:
        opt.args = {(dir / "fault_proxy.mjs").string(), "--target", target, "--port", "0"};
        break;
      case Kind::kRclone:
      case Kind::kNginx:
      case Kind::kLighttpd: {
        const auto [name, needed] = packaged(kind);
        for (const char* file : needed) {
          if (!std::filesystem::exists(file))
            return none(why, std::string(file) + " is missing (./dev setup installs " + name + ")");
        }
        opt.args = {(dir / "packaged.mjs").string(), name, folder.string()};
        break;
      }
    }
    opt.args.insert(opt.args.end(), extra_args.begin(), extra_args.end());
    opt.stdin_mode = platform::Stdio::pipe();
    opt.stdout_mode = platform::Stdio::pipe();
    opt.stderr_mode = platform::Stdio::inherit();
    auto spawned = platform::spawn(opt);
    if (!spawned) return none(why, "cannot start node: " + spawned.error().message);
    auto s = std::unique_ptr<Server>(new Server(std::move(*spawned)));
    auto line = s->read_line(std::chrono::seconds(60));
    if (!line || !line->starts_with("listening ")) {
      return none(why, "the server did not start (" + line.value_or("no output") + ")");
    }
    s->port_ = static_cast<uint16_t>(std::stoi(line->substr(10)));
    return s;
  }

  ~Server() {
    proc_.stdin_pipe.reset();  // the scripts end with their standard input
    ::kill(proc_.pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(proc_.pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(proc_.pid, SIGKILL);
        ::waitpid(proc_.pid, &status, 0);
        break;
      }
      pollfd p{proc_.pidfd.valid() ? proc_.pidfd.get() : -1, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // One line of the server's standard output (without the line feed), or nullopt when none
  // came within `deadline`.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (const size_t nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{proc_.stdout_pipe.get(), POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(proc_.stdout_pipe.get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      out_.append(buf, size_t(n));
    }
  }

  // Sends one line to the server's standard input (the fault proxy's rules).
  bool send_line(const std::string& line) {
    const std::string data = line + "\n";
    return ::write(proc_.stdin_pipe.get(), data.data(), data.size()) == ssize_t(data.size());
  }

 private:
  explicit Server(platform::SpawnedProcess p) : proc_(std::move(p)) {}
  // The packaged server's name for packaged.mjs and the files it cannot start without.
  static std::pair<const char*, std::vector<const char*>> packaged(Kind kind) {
    switch (kind) {
      case Kind::kRclone:
        return {"rclone", {"/usr/bin/rclone"}};
      case Kind::kNginx:
        return {"nginx", {"/usr/sbin/nginx", "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so"}};
      default:
        return {"lighttpd", {"/usr/sbin/lighttpd", "/usr/lib/lighttpd/mod_webdav.so"}};
    }
  }
  static std::unique_ptr<Server> none(std::string* why, std::string reason) {
    last_failure() = reason;
    if (why) *why = std::move(reason);
    return nullptr;
  }

  platform::SpawnedProcess proc_;
  uint16_t port_ = 0;
  std::string out_;
};

}  // namespace test_webdav

#define SKIP_WITHOUT_SERVER(message)                                                         \
  do {                                                                                       \
    if (test_webdav::servers_required())                                                     \
      FAIL() << "a loopback test server is required in CI (CI=true) and cannot start: "      \
             << message << " [" << test_webdav::last_failure() << "]";                       \
    GTEST_SKIP() << message;                                                                 \
  } while (0)

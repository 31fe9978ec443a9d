// Servers and clients the proxy's tests start themselves: a Python HTTP(S) file server on a free
// loopback port (with an /echo path that answers the request line and headers it got), a byte
// stream server in threads of the test, a self-signed certificate for the names a test gives, and
// curl run with a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace egress_test {

struct Run {
  int status = -1;  // exit code, or -1 when it did not end normally
  std::string out;
};

// Runs argv with standard output (and error when `merge`) captured; standard input is empty.
inline Run run(const std::vector<std::string>& argv, bool merge = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (merge) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  Run r;
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A self-signed certificate and key (one PEM file) for `names`.
inline std::filesystem::path make_certificate(const std::filesystem::path& dir,
                                              const std::vector<std::string>& names) {
  std::string san = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) san += (i ? ",DNS:" : "DNS:") + names[i];
  auto pem = dir / "server.pem";
  auto key = dir / "server.key", crt = dir / "server.crt";
  Run r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-nodes", "-days", "2", "-subj", "/CN=" + names.front(), "-addext", san, "-keyout",
               key.string(), "-out", crt.string()},
              true);
  EXPECT_EQ(r.status, 0) << r.out;
  Run cat = run(
      {"sh", "-c", "cat '" + crt.string() + "' '" + key.string() + "' > '" + pem.string() + "'"});
  EXPECT_EQ(cat.status, 0);
  return pem;
}

inline constexpr const char* kServerScript = R"PY(
import functools, http.server, ssl, sys
root, cert = sys.argv[1], sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        if self.path.startswith('/echo'):
            body = (self.requestline + '\n' + str(self.headers)).encode()
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Starts argv with its standard output on a pipe and answers the first line it writes (empty
// when it writes none); `pid` is set to the process's.
inline std::string spawn_first_line(const std::vector<std::string>& argv, pid_t& pid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string line;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(fds[0]);
  return line;
}

// A file server over `root` (https when `cert` is given), ended by its pid.
class FileServer {
 public:
  FileServer(const std::filesystem::path& root, const std::filesystem::path& cert = {}) {
    std::string line =
        spawn_first_line({"python3", "-c", kServerScript, root.string(), cert.string()}, pid_);
    if (!line.empty()) port_ = static_cast<uint16_t>(std::stoi(line));
  }
  ~FileServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The byte at offset `i` of the stream server's streams: no period a lost or repeated chunk of
// a power-of-two size could hide behind.
inline char pattern_byte(size_t i) { return char('a' + (i * 7 + i / 4099) % 26); }
inline std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = pattern_byte(i);
  return s;
}

// A TCP server on a free loopback port, in threads of the test. A connection's first byte says
// what it wants: 'E', every byte after it is sent back until the client ends its side, then the
// server ends its own; 'S', `stream_bytes` of pattern() are sent and the connection closed, and
// blocked() turns true once a send had to wait for the client to read.
class StreamServer {
 public:
  explicit StreamServer(size_t stream_bytes = 0) : stream_bytes_(stream_bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~StreamServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;
  uint16_t port() const { return port_; }
  bool blocked() const { return blocked_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    char kind = 0;
    if (::recv(c, &kind, 1, MSG_WAITALL) == 1) {
      if (kind == 'E') echo(c);
      if (kind == 'S') stream(c);
    }
    {
      std::lock_guard lock(mu_);
      std::erase(open_, c);
    }
    ::close(c);
  }
  static void echo(int c) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(c, buf + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
  }
  void stream(int c) {
    std::string all = pattern(stream_bytes_);
    for (size_t off = 0; off < all.size();) {
      ssize_t w = ::send(c, all.data() + off, all.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        off += size_t(w);
        continue;
      }
      if (w < 0 && errno == EAGAIN) {
        blocked_ = true;
        pollfd p{c, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return;
    }
  }

  size_t stream_bytes_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> blocked_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace egress_test

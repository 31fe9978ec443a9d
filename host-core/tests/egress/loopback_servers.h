// Servers and clients the proxy's tests start themselves: a Python HTTP(S) file server on a free
// loopback port (with an /echo path that answers the request line and headers it got), a
// self-signed certificate for the names a test gives, and curl run with a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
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

// A file server over `root` (https when `cert` is given), ended by its pid.
class FileServer {
 public:
  FileServer(const std::filesystem::path& root, const std::filesystem::path& cert = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::string r = root.string(), c = cert.string();
    std::vector<char*> args{const_cast<char*>("python3"),
                            const_cast<char*>("-c"),
                            const_cast<char*>(kServerScript),
                            r.data(),
                            c.data(),
                            nullptr};
    ::posix_spawnp(&pid_, "python3", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(fds[0]);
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

}  // namespace egress_test

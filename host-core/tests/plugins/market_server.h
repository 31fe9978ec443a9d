// The marketplace test server (market_server.py) run as a child process on 127.0.0.1, over
// plain HTTP or over TLS with a certificate made for the test (trusted by curl through
// CURL_CA_BUNDLE, which the test sets for the processes the host starts).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/spawn.h"
#include "runtime/child.h"
#include "runtime/io.h"

namespace market_test {

inline std::filesystem::path server_script() {
  return std::filesystem::path(VELT_TEST_SOURCE_DIR) / "plugins" / "market_server.py";
}

// Makes a self-signed certificate for 127.0.0.1 and localhost in `dir`; false when openssl is
// missing or fails.
inline bool make_test_certificate(const std::filesystem::path& dir) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" +
                          (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                          "' -days 2 -subj /CN=localhost -addext "
                          "'subjectAltName=IP:127.0.0.1,DNS:localhost' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

class MarketServer {
 public:
  struct Options {
    std::optional<std::filesystem::path> tls_dir;  // holds cert.pem and key.pem
    std::optional<std::filesystem::path> root;      // served under /files/
  };

  explicit MarketServer(const Options& options) : tls_(options.tls_dir.has_value()) {
    platform::SpawnOptions opt;
    opt.program = "python3";
    opt.args = {server_script().string()};
    if (options.tls_dir) {
      opt.args.insert(opt.args.end(), {"--tls", (*options.tls_dir / "cert.pem").string(),
                                       (*options.tls_dir / "key.pem").string()});
    }
    if (options.root) opt.args.insert(opt.args.end(), {"--root", options.root->string()});
    opt.stdout_mode = platform::Stdio::pipe();
    auto child = runtime::Child::spawn(opt, runtime::Child::OnDrop::kKill);
    if (!child) return;
    child_.emplace(std::move(*child));
    std::string line;
    const auto deadline = runtime::Clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_->stdout_fd(), POLLIN, 0};
      auto ready = runtime::wait_fds(std::span<pollfd>(&p, 1), deadline, nullptr);
      if (!ready || !*ready) return;
      char buf[64];
      const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, size_t(n));
    }
    port_ = std::stoi(line);
  }

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }

 private:
  bool tls_ = false;
  std::optional<runtime::Child> child_;
  int port_ = 0;
};

}  // namespace market_test

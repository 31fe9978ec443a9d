// A scripted HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients: it records every request
// and answers each from a script, including what real servers never do on purpose (any status,
// redirects, missing or weak entity tags, oversized or undeclared bodies, a reset connection, an
// answer that never comes).
//
//   test_http::ScriptedServer server([](const test_http::Recorded& rq) {
//     return test_http::Reply::status(404);
//   });
//   ... server.url("/dav/") ... server.requests() ...
//
// One thread per connection; connections are kept alive between requests. The destructor
// closes every connection (ending any hanging answer) and joins the threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_http {

struct Recorded {
  std::string method;
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header (name without regard to case), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

struct Reply {
  enum class Kind {
    kNormal,  // status, headers, body (Content-Length from the body unless declared_length)
    kReset,   // the connection is reset without an answer
    kHang,    // no answer until the server stops
    kUndeclared,  // status, headers, body without Content-Length; the connection then closes
  };
  Kind kind = Kind::kNormal;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<uint64_t> declared_length;  // overrides the Content-Length sent
  bool close_after = false;                 // close the connection after this answer
  bool hang_after = false;                  // after the head and body, send nothing more

  static Reply status_only(int s) {
    Reply r;
    r.status = s;
    return r;
  }
  static Reply with_body(int s, std::string b) {
    Reply r;
    r.status = s;
    r.body = std::move(b);
    return r;
  }
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  static Reply reset() {
    Reply r;
    r.kind = Kind::kReset;
    return r;
  }
  static Reply hang() {
    Reply r;
    r.kind = Kind::kHang;
    return r;
  }
};

class ScriptedServer {
 public:
  using Script = std::function<Reply(const Recorded&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    hang_cv_.notify_all();
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  bool ok() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void set_script(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Requests seen while an answer hangs (a test waits for this before cancelling).
  size_t hanging() const { return hanging_.load(); }
  size_t connections_accepted() const { return accepted_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++accepted_;
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads until `buf` holds a complete request head; false at end of input.
  static bool read_more(int fd, std::string& buf) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    return true;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(size_t(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!read_more(fd, buf)) return finish(fd);
      }
      Recorded rq;
      const std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const size_t sp1 = request_line.find(' ');
      const size_t sp2 = request_line.rfind(' ');
      rq.method = request_line.substr(0, sp1);
      rq.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      uint64_t content_length = 0;
      while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos
                                                        ? std::string::npos
                                                        : line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        rq.headers.emplace_back(line.substr(0, colon), value);
      }
      if (auto cl = rq.header("content-length")) content_length = std::stoull(*cl);
      while (buf.size() < content_length) {
        if (!read_more(fd, buf)) return finish(fd);
      }
      rq.body = buf.substr(0, content_length);
      buf.erase(0, content_length);

      Script script;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(rq);
        script = script_;
      }
      const Reply reply = script(rq);
      if (reply.kind == Reply::Kind::kReset) {
        linger lg{1, 0};  // closing now sends a reset
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        return finish(fd);
      }
      if (reply.kind == Reply::Kind::kHang) {
        ++hanging_;
        std::unique_lock lock(mu_);
        hang_cv_.wait(lock, [this] { return stopping_; });
        lock.unlock();
        return finish(fd);
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      const bool undeclared = reply.kind == Reply::Kind::kUndeclared;
      if (!undeclared) {
        const uint64_t declared = reply.declared_length.value_or(reply.body.size());
        out += "Content-Length: " + std::to_string(declared) + "\r\n";
      }
      if (undeclared || reply.close_after) out += "Connection: close\r\n";
      out += "\r\n";
      if (!send_all(fd, out)) return finish(fd);
      if (rq.method != "HEAD" && !send_all(fd, reply.body)) return finish(fd);
      if (reply.hang_after) {
        ++hanging_;
        std::unique_lock lock(mu_);
        hang_cv_.wait(lock, [this] { return stopping_; });
        lock.unlock();
        return finish(fd);
      }
      if (undeclared || reply.close_after ||
          (reply.declared_length && *reply.declared_length != reply.body.size()))
        return finish(fd);
    }
  }

  void finish(int fd) {
    std::lock_guard lock(mu_);
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
    ::close(fd);
  }

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable hang_cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::vector<Recorded> requests_;
  std::atomic<size_t> hanging_{0};
  std::atomic<size_t> accepted_{0};
};

}  // namespace test_http

// The shipped host in serve mode, spoken to over its standard input and output the way the
// desktop does: one request line at a time, its answer found among the lines that come back
// (notifications on the way are skipped).
//
// The host is the shipped binary of this build, or `bin` (another build's, with its runner
// program beside it). It gets a clean copy of this program's environment with its own data root and
// home folder, the log level "warn", and any variables of `extra_env` ("NAME=value"). A failed
// start, a closed output or (through call/call_raw) an error answer ends the benchmark. Closing the
// host's input on destruction makes it shut down; the destructor reaps it.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fail.h"

extern char** environ;

namespace bench {

class HostOverPipes {
 public:
  HostOverPipes(const std::filesystem::path& data_root, const std::filesystem::path& home,
                const std::vector<std::string>& extra_env = {},
                const std::string& bin = VELT_HOST_BIN) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env_text;
    auto replaced = [&](std::string_view kv) {
      if (kv.starts_with("QUOR_AGENT_DATA_DIR=") || kv.starts_with("HOME=") ||
          kv.starts_with("SPDLOG_LEVEL="))
        return true;
      for (const auto& e : extra_env) {
        if (kv.starts_with(std::string_view(e).substr(0, e.find('=') + 1))) return true;
      }
      return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) env_text.emplace_back(*e);
    }
    env_text.push_back("QUOR_AGENT_DATA_DIR=" + data_root.string());
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("SPDLOG_LEVEL=warn");
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string program = bin;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()) != 0)
      die("spawn host " + bin);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~HostOverPipes() {
    ::close(to_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(from_);
  }
  HostOverPipes(const HostOverPipes&) = delete;
  HostOverPipes& operator=(const HostOverPipes&) = delete;

  pid_t pid() const { return pid_; }

  // Called with every line that is not the awaited response (notifications), as it is read.
  void on_other_line(std::function<void(const std::string&)> f) { on_other_ = std::move(f); }

  // Sends one request and returns its result.
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    return nlohmann::json::parse(call_raw(method, params))["result"];
  }

  // The same, giving the response line as it came: a client that only needs to know the
  // outcome does not parse a large result, so its parsing stays out of the host's figure.
  std::string call_raw(const std::string& method, const nlohmann::json& params) {
    std::string line = exchange(method, params);
    if (!line.starts_with(result_head_)) die(method + " failed: " + line);
    return line;
  }

  // Sends one request without waiting for its answer and returns its id. The answer reaches the
  // other-line callback while a later exchange waits for its own.
  std::string send(const std::string& method, const nlohmann::json& params) {
    const std::string id = std::to_string(++next_id_);
    std::string line = nlohmann::json{{"jsonrpc", "2.0"},
                                      {"id", id},
                                      {"method", method},
                                      {"params", params}}
                           .dump() +
                       "\n";
    for (size_t done = 0; done < line.size();) {
      ssize_t n = ::write(to_, line.data() + done, line.size() - done);
      if (n <= 0) die("write to host");
      done += size_t(n);
    }
    return id;
  }

  // The beginning of every answer line to the request of this id.
  static std::string response_head(const std::string& id) {
    return "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",";
  }

  // Reads until the response line to the request `id` (sent with send) and returns it; other
  // lines go to the other-line callback. That response must not have been read already.
  std::string await(const std::string& id) {
    const std::string head = response_head(id);
    for (;;) {
      std::string got = read_line();
      if (got.starts_with(head)) return got;
      if (on_other_) on_other_(got);
    }
  }

  // The next line the host writes, whatever it is: for a client that keeps several requests in
  // flight and matches their answers itself.
  std::string next_line() { return read_line(); }

  // Sends one request and returns its response line, whether result or error.
  std::string exchange(const std::string& method, const nlohmann::json& params) {
    const std::string id = send(method, params);
    // Responses begin with "jsonrpc" and "id"; notifications have no id.
    const std::string head = response_head(id);
    result_head_ = head + "\"result\":";
    for (;;) {
      std::string got = read_line();
      if (got.starts_with(head)) return got;
      if (on_other_) on_other_(got);
    }
  }

 private:
  std::string read_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) die("host closed its output");
      buf_.append(chunk, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  uint64_t next_id_ = 0;
  std::string buf_;
  std::string result_head_;
  std::function<void(const std::string&)> on_other_;
};

// Handshakes, then opens a session on `workspace` in agent mode whose tools run without asking:
// where every benchmark of tool calls through the host starts. Returns the session's id.
inline std::string open_tool_session(HostOverPipes& host, const std::string& workspace) {
  host.call("app.handshake", {{"protocolVersion", 11}});
  std::string id = host.call("session.create", {{"projectPath", workspace}})["session"]["id"];
  host.call("session.configure", {{"id", id}, {"mode", "agent"}, {"permissionMode", "auto"}});
  return id;
}

}  // namespace bench

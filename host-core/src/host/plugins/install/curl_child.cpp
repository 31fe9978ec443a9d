#include "plugins/install/curl_child.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/child.h"
#include "runtime/io.h"
#include "text/utf8.h"

namespace plugins::install {

namespace {

constexpr size_t kKeptOutput = 64 * 1024;

// Reads whatever is waiting on a non-blocking pipe, keeping at most kKeptOutput bytes.
void drain(int fd, std::string& into) {
  if (fd < 0) return;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t room = kKeptOutput > into.size() ? kKeptOutput - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // end of input, EAGAIN or an error: nothing more now
  }
}

}  // namespace

std::vector<std::string> curl_args_with_proxy(std::vector<std::string> args, size_t proxy_at,
                                              const std::string& proxy_config) {
  if (proxy_config.empty()) return args;
  if (proxy_at > args.size()) proxy_at = args.size();
  args.insert(args.begin() + static_cast<std::ptrdiff_t>(proxy_at), {"--config", "-"});
  return args;
}

std::expected<CurlOutcome, CurlFailure> run_curl(const std::string& program,
                                                 const std::vector<std::string>& args,
                                                 const std::string& stdin_text,
                                                 const CurlTick& tick) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.stdin_mode = stdin_text.empty() ? platform::Stdio::null() : platform::Stdio::pipe();
  options.stdout_mode = platform::Stdio::pipe();
  options.stderr_mode = platform::Stdio::pipe();
  auto child = runtime::Child::spawn(options, runtime::Child::OnDrop::kKill);
  if (!child) {
    CurlFailure failure;
    failure.kind = CurlFailure::kNotStarted;
    failure.error = child.error().to_error();
    failure.spawn_error = child.error();
    return std::unexpected(std::move(failure));
  }
  if (!stdin_text.empty()) {
    platform::UniqueFd in = child->take_stdin();
    // The config text is far below a pipe's capacity; a child that dies before reading it
    // gives EPIPE, which its exit status reports better.
    (void)platform::write_all(in.get(), stdin_text);
  }
  for (int fd : {child->stdout_fd(), child->stderr_fd()}) (void)platform::set_nonblocking(fd, true);

  CurlOutcome outcome;
  for (;;) {
    if (tick) {
      if (auto go_on = tick(child->pid()); !go_on) {
        (void)child->kill(SIGKILL);
        (void)child->try_wait();
        CurlFailure failure;
        failure.kind = CurlFailure::kStopped;
        failure.error = std::move(go_on.error());
        return std::unexpected(std::move(failure));
      }
    }
    auto ended = child->wait_for(kCurlPollInterval);
    drain(child->stdout_fd(), outcome.out);
    drain(child->stderr_fd(), outcome.err);
    if (!ended) {
      CurlFailure failure;
      failure.kind = CurlFailure::kWaitFailed;
      failure.error = std::move(ended.error());
      return std::unexpected(std::move(failure));
    }
    if (*ended) {
      outcome.status = **ended;
      break;
    }
  }
  // The pipes reach their end once the child is gone (it has no children of its own).
  for (;;) {
    const size_t before = outcome.out.size() + outcome.err.size();
    drain(child->stdout_fd(), outcome.out);
    drain(child->stderr_fd(), outcome.err);
    if (outcome.out.size() + outcome.err.size() == before) break;
  }
  return outcome;
}

const std::string& curl_program() {
  static const std::string program = "curl";
  return program;
}

std::string decode_curl_output(std::string_view bytes) { return text::to_utf8_lossy(bytes); }

}  // namespace plugins::install

#include "serve/stdio.h"

#include <errno.h>
#include <fmt/core.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "runtime/sleep.h"
#include "runtime/thread.h"
#include "serve/lines.h"

namespace rpc {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(10);

std::string os_error_text(int e) {
  return fmt::format("{} (os error {})", std::generic_category().message(e), e);
}

// Worth a pause and another try. On Linux EAGAIN and EWOULDBLOCK are both 11; on macOS, where
// the host ships, EAGAIN is 35, and the transport's retry rule names both raw numbers. On Linux 35
// is EDEADLK, which read and write on a pipe never report, so accepting it costs nothing.
constexpr int kMacosEagain = 35;
bool is_would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == kMacosEagain; }

// A buffered reader over one descriptor with the retry rules of the transport.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Makes sure unread bytes are in the buffer. Returns false at end of input; a hard read
  // failure is stored in `failure`.
  bool fill(std::string& failure) {
    if (pos_ < len_) return true;
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<size_t>(n);
        return true;
      }
      if (n == 0) return false;
      int e = errno;
      if (e == EINTR) continue;
      if (is_would_block(e)) {
        runtime::sleep_for(kRetryPause);
        continue;
      }
      failure = os_error_text(e);
      return false;
    }
  }

  // Appends bytes up to and including the next line feed, but no more than `room`. Returns
  // true when a line feed was consumed.
  bool take(std::string& out, size_t room) {
    size_t avail = len_ - pos_;
    size_t n = avail < room ? avail : room;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', n);
    if (nl) n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
    out.append(start, n);
    pos_ += n;
    return nl != nullptr;
  }

  // Discards bytes up to and including the next line feed. Returns true when one was found.
  bool skip() {
    size_t avail = len_ - pos_;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', avail);
    if (!nl) {
      pos_ = len_;
      return false;
    }
    pos_ += static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
    return true;
  }

 private:
  int fd_;
  char buf_[kReadBufferBytes];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

void run_stdin_reader(int fd, const StdinSink& sink, size_t max_line) {
  auto reader = std::make_unique<LineReader>(fd);
  const size_t cap = max_line + 1;  // one byte more than allowed tells "too long"
  for (;;) {
    std::string line;
    std::string failure;
    bool ended = false;
    bool complete = false;
    while (!complete && line.size() < cap) {
      if (!reader->fill(failure)) {
        ended = true;
        break;
      }
      complete = reader->take(line, cap - line.size());
    }
    if (!failure.empty()) {
      sink(StdinReadFailed{std::move(failure)});
      return;
    }
    if (ended && line.empty()) {
      sink(StdinEnded{});
      return;
    }
    if (line.size() <= max_line) {
      if (!sink(StdinLine{std::move(line)})) return;
      if (ended) {
        sink(StdinEnded{});
        return;
      }
      continue;
    }
    // Over-long: drop the rest of the line as it passes through the buffer.
    if (!complete) {
      bool found = false;
      while (!found) {
        if (!reader->fill(failure)) break;
        found = reader->skip();
      }
      if (!failure.empty()) {
        sink(StdinReadFailed{std::move(failure)});
        return;
      }
    }
    nlohmann::json id = peek_jsonrpc_id(line);
    line.clear();
    line.shrink_to_fit();
    if (!sink(StdinTooLong{std::move(id)})) return;
  }
}

Status write_stdout_message(int fd, std::string_view message) {
  size_t done = 0;
  while (done < message.size()) {
    ssize_t n = ::write(fd, message.data() + done, message.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return fail_text("stdout writer made no progress");
    int e = errno;
    if (e == EINTR || is_would_block(e)) {
      runtime::sleep_for(kRetryPause);
      continue;
    }
    return fail_text(os_error_text(e));
  }
  return {};
}

void run_stdout_writer(int fd, const LineSource& next, const StopReport& report) {
  // Lines queued while the previous write was in progress go out together: one system call
  // for a burst of answers instead of one each.
  constexpr size_t kBatchBytes = 256 * 1024;
  std::vector<std::string> batch;
  std::string joined;
  for (;;) {
    batch.clear();
    if (!next(batch)) {
      report(std::string());
      return;
    }
    size_t i = 0;
    while (i < batch.size()) {
      std::string_view out = batch[i];
      if (batch[i].size() < kBatchBytes && i + 1 < batch.size()) {
        joined.clear();
        while (i < batch.size() && joined.size() + batch[i].size() <= kBatchBytes)
          joined += batch[i++];
        out = joined;
      } else {
        ++i;
      }
      if (auto s = write_stdout_message(fd, out); !s) {
        report(s.error().message);
        return;
      }
    }
  }
}

Result<std::thread> spawn_stdin_reader(StdinSink sink) {
  return runtime::spawn_thread("tarn-host-stdin",
                               [sink = std::move(sink)] { run_stdin_reader(0, sink); });
}

Result<std::thread> spawn_stdout_writer(LineSource next, StopReport report) {
  return runtime::spawn_thread(
      "tarn-host-stdout",
      [next = std::move(next), report = std::move(report)] { run_stdout_writer(1, next, report); });
}

}  // namespace rpc

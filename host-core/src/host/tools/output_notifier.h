// Live output of a running command: `tools.output` notifications to the desktop.
//
// Decoded text of each stream is buffered and sent as one notification per buffer (a buffer is
// never split): when a stream's buffer reaches 16,384 bytes, or when text arrives 100 ms or more
// after the last notification was sent; the call's loop also calls flush_if_due() every 100 ms,
// and finish() at the end. One line:
//   {"jsonrpc":"2.0","method":"tools.output","params":{"chunk":…,"commandShellId":…,
//    "sessionId":…,"stream":"stdout"|"stderr","toolCallId":…}}
// At most 1,024 notifications per call; text beyond that is counted (bytes, and lines piece by
// piece as in output_capture.h) and reported by finish() in one closing notification on
// "stdout": "\n\n[tool output notifications truncated: omitted <bytes> bytes and <lines> lines]".
// That notice is the only notification beyond the limit. Without a sink nothing is sent or
// counted as sent, and no closing notice is sent. A sink whose queue is closed (host shutdown)
// drops the lines; the call goes on as if they had been sent.
//
// Time is read through a clock function (steady clock by default) so tests can move it.
//
// Not thread-safe: one owner (the Bash call's thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancel.h"
#include "common/outgoing.h"
#include "tools/output_capture.h"

namespace tools {

inline constexpr size_t kNotifyFlushBytes = 16384;
inline constexpr std::chrono::milliseconds kNotifyFlushAge{100};
inline constexpr uint64_t kMaxNotificationsPerCall = 1024;
inline constexpr std::string_view kToolOutputMethod = "tools.output";

class OutputNotifier {
 public:
  using NowFn = std::function<runtime::TimePoint()>;

  // The time of the last sent notification starts at `now()`.
  OutputNotifier(std::string session_id, std::string tool_call_id, std::string command_shell_id,
                 std::optional<rpc::Outgoing> sink, NowFn now = runtime::Clock::now);

  void push(OutputStream stream, std::string_view text);
  void flush_stream(OutputStream stream);
  // Flushes standard output, then standard error, when 100 ms or more have passed since the last
  // sent notification (the periodic check).
  void flush_if_due();
  // Flushes both streams and sends the closing notice when the limit made text be left out.
  void finish();

  uint64_t sent_count() const { return sent_; }
  uint64_t omitted_bytes() const { return omitted_bytes_; }
  uint64_t omitted_lines() const { return omitted_lines_; }
  runtime::TimePoint last_sent() const { return last_sent_; }

 private:
  std::string& buffer(OutputStream s) { return s == OutputStream::kStdout ? out_ : err_; }
  void omit(std::string_view text);
  void send(OutputStream stream, std::string chunk);

  std::string session_id_, tool_call_id_, command_shell_id_;
  std::optional<rpc::Outgoing> sink_;
  NowFn now_;
  std::string out_, err_;
  runtime::TimePoint last_sent_;
  uint64_t sent_ = 0;
  uint64_t omitted_bytes_ = 0;
  uint64_t omitted_lines_ = 0;
};

}  // namespace tools

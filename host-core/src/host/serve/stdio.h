// The two threads that own the standard streams in serve mode.
//
// `tarn-host-stdin` reads request lines (at most 64 MiB each, line feed included) and hands
// them on as StdinEvents; `tarn-host-stdout` writes every outgoing line from one queue, so
// responses and notifications never interleave inside a line. No other code reads standard
// input or writes standard output.
//
// Both loops are written against plain file descriptors and small callbacks so that tests can
// drive them with pipes; the serve loop binds them to descriptors 0 and 1 and to its queues.
// Neither thread is ever joined: the reader may sit in read(0) until the process exits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace rpc {

// Longest request line, line feed included.
inline constexpr size_t kMaxLineBytes = 64ull * 1024 * 1024;
inline constexpr size_t kReadBufferBytes = 8192;

struct StdinLine {
  std::string text;  // as read: line feed and any carriage return still attached
};
struct StdinTooLong {
  nlohmann::json id;  // peeked from the start of the line; null when none was found
};
struct StdinReadFailed {
  std::string error;
};
// End of input. The serve loop's event queue has other senders too, so the end is an event of
// its own rather than the queue closing.
struct StdinEnded {};
using StdinEvent = std::variant<StdinLine, StdinTooLong, StdinReadFailed, StdinEnded>;

// Delivers one event; false when nobody listens any more (the reader then ends).
using StdinSink = std::function<bool(StdinEvent)>;

// The reader loop over `fd` (blocking). Reads in 8 KiB chunks; a line longer than the limit
// is dropped as it streams past (never held beyond limit + 1 bytes) and reported as TooLong
// with the id peeked from its start; the next line is read normally. Interrupted reads are
// retried at once, would-block after a 10 ms pause; any other error sends ReadFailed and ends.
// Bytes are not checked for UTF-8 here: that is a property of the line, answered by line
// handling, not a failure of the stream. `max_line` is a parameter for tests only.
void run_stdin_reader(int fd, const StdinSink& sink, size_t max_line = kMaxLineBytes);

// Writes `message` completely to `fd`. A write that accepts 0 bytes fails with "stdout writer
// made no progress"; interrupted and would-block writes are retried after a 10 ms pause; any
// other error is returned as "<system text> (os error N)". Nothing is buffered, so there is
// nothing to flush afterwards.
Status write_stdout_message(int fd, std::string_view message);

// Source of outgoing lines: waits for at least one line and appends every line available now
// to `batch` (which arrives empty); false once the queue is closed and drained.
using LineSource = std::function<bool(std::vector<std::string>& batch)>;
// The writer's stop report: empty for a clean stop, else the failing write's text.
using StopReport = std::function<void(std::string)>;

// The writer loop: writes each line whole, stops at the end of the source (clean) or at the
// first failed write (lines still queued are discarded), then sends its report once. Lines
// that are already queued together leave in one write, in queue order; a line is never split
// between writes except where the system accepts only part of a write.
void run_stdout_writer(int fd, const LineSource& next, const StopReport& report);

// Start the named threads over descriptors 0 and 1. The thread handle is returned so that the
// caller decides when to detach it; a thread that cannot start gives the system's error.
Result<std::thread> spawn_stdin_reader(StdinSink sink);
Result<std::thread> spawn_stdout_writer(LineSource next, StopReport report);

}  // namespace rpc

// Capture of a running command's output: one CapturedOutput per stream (standard output,
// standard error) turns the bytes read from the runner's pipe into text and keeps a bounded
// head of it for the tool result.
//
// Bytes are decoded as UTF-8 as they arrive (text/utf8_stream.h): a character split across
// reads is decoded once, whole; an invalid sequence becomes one U+FFFD per maximal subpart;
// finish() turns an incomplete sequence at the very end into one U+FFFD. Every decoded
// character is returned to the caller (for streaming), whether it is kept or not.
//
// Kept: at most 524,288 bytes and 200,000 lines of the head (never cutting a character; the
// line feed that reaches 200,000 lines is kept). What is not kept is counted: bytes, and lines
// counted piece by piece (a piece's line feeds, plus one when it does not end in a line feed,
// so a line split across two omitted pieces counts twice). Counters saturate.
//
// Not thread-safe: one owner (the Bash call's thread) feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "text/utf8_stream.h"

namespace tools {

enum class OutputStream { kStdout, kStderr };

// "stdout" / "stderr".
std::string_view stream_name(OutputStream s);

inline constexpr size_t kPipeReadSize = 8192;
inline constexpr size_t kCaptureMaxBytes = 524288;
inline constexpr uint64_t kCaptureMaxLines = 200000;

// Line feeds in `text`.
uint64_t count_line_feeds(std::string_view text);
// The lines of a piece as the omission counters count them: line feeds, plus one when the piece
// is not empty and does not end with a line feed.
uint64_t piece_lines(std::string_view text);
// a + b, held at the largest value instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b);

class CapturedOutput {
 public:
  // Decodes one chunk (with what was pending) and retains what fits: the newly decoded text,
  // possibly empty.
  std::string push(std::string_view chunk);
  // Decodes what is still pending (an incomplete sequence gives one U+FFFD), retains it and
  // returns it.
  std::string finish();
  // Keeps what fits of decoded `text`, counts the rest. Nothing happens for an empty text.
  void retain(std::string_view text);

  struct Result {
    std::string text;
    bool truncated = false;
  };
  // The retained text, followed when something was left out by
  // "\n\n[truncated: output exceeded 512KB or 200000 lines; omitted <bytes> bytes and <lines>
  // lines]".
  Result result() const;

  const std::string& retained() const { return retained_; }
  uint64_t retained_lines() const { return retained_lines_; }
  uint64_t omitted_bytes() const { return omitted_bytes_; }
  uint64_t omitted_lines() const { return omitted_lines_; }
  bool truncated() const { return truncated_; }
  size_t pending_size() const { return decoder_.pending_size(); }

 private:
  text::Utf8StreamDecoder decoder_;
  std::string retained_;
  uint64_t retained_lines_ = 0;
  uint64_t omitted_bytes_ = 0;
  uint64_t omitted_lines_ = 0;
  bool truncated_ = false;
};

}  // namespace tools

// Reading transcript-style files line by line: a buffered line reader with seeking that tells
// which lines are not UTF-8 (one damaged line costs that line, never the file), and the helpers
// its callers share.
//
// Thread safety: a LineReader has one owner; the free functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"

namespace transcripts {

// The error for a line that is not valid UTF-8.
Error invalid_utf8_error();

// Line reader over a descriptor it does not own, with a fixed-size read buffer.
class LineReader {
 public:
  explicit LineReader(int fd, size_t buffer_size = 8192);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Appends the next line, up to and including its line feed (or up to the end of the file),
  // to `out`. Returns the number of bytes the line takes in the file; 0 at the end of the file.
  // A line that is not valid UTF-8 is appended all the same, and last_line_invalid() is true
  // until the next call: the caller must not take it for text (it skips it with
  // warn_damaged_line, or keeps what can be read of it, damaged_lines.h). A read failure fails
  // (and `out` keeps its previous content).
  Result<size_t> read_line(std::string& out);
  bool last_line_invalid() const { return invalid_; }

  // Moves to an absolute offset, dropping what the buffer held.
  Status seek(uint64_t offset);

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool invalid_ = false;
};

// Lines read into one reusable text buffer give its memory back once a huge line has pushed the
// capacity above 1 MiB.
void release_if_huge(std::string& line);

}  // namespace transcripts

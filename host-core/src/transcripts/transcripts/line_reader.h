// Reading transcript-style files line by line: a buffered line reader with seeking that passes
// over lines that are not UTF-8 (one damaged line costs that line, never the file), and the
// helpers its callers share.
//
// Thread safety: a LineReader has one owner; the free functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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
  // A line that is not valid UTF-8 is passed over: its length is returned, `out` keeps its
  // previous content and last_line_invalid() is true until the next call; the caller skips it
  // with a warning (invalid_line_warning). A read failure fails (and `out` keeps its previous
  // content).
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

// Logs that the line at byte `offset` of the open file `fd` (named `path`), which is not valid
// UTF-8, is skipped: "skipping unreadable line path=<path> line=<number, from 1>". The number
// is counted from the file's start (pread; the descriptor's position does not move), since
// windowed readers know only offsets.
void invalid_line_warning(int fd, const std::filesystem::path& path, uint64_t offset);

// Lines read into one reusable text buffer give its memory back once a huge line has pushed the
// capacity above 1 MiB.
void release_if_huge(std::string& line);

}  // namespace transcripts

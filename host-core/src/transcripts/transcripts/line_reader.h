// Reading transcript-style files line by line: a buffered line reader with seeking that refuses
// lines that are not UTF-8, and the helpers its callers share.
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
  // to `out`. Returns the number of bytes appended; 0 at the end of the file. A read failure,
  // or a line that is not valid UTF-8, fails (and `out` keeps its previous content).
  Result<size_t> read_line(std::string& out);

  // Moves to an absolute offset, dropping what the buffer held.
  Status seek(uint64_t offset);

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Lines read into one reusable text buffer give its memory back once a huge line has pushed the
// capacity above 1 MiB.
void release_if_huge(std::string& line);

}  // namespace transcripts

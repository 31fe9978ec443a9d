// Reading a file line by line for the in-process Grep searcher, in bounded memory.
//
// The reader reads into one 65,536-byte buffer, its own or one lent by the caller. A line ends
// at a line feed (not part of it); the bytes after the last line feed form a last line when
// there are any. Of a longer line only the first
// 65,536 bytes are kept, the rest is read and dropped and the line is marked cut. A kept line
// then loses one carriage return at its end, is decoded with U+FFFD for ill-formed UTF-8 and is
// cut to 16,384 characters (marked cut when that cuts anything). An interrupted read is retried;
// another read failure ends the file there.
//
// Besides single lines (next()), the reader hands out blocks of whole lines straight from its
// buffer (next_block()), so a searcher can test many short lines in one regular-expression call
// and only look at single lines where a match may be.
//
// Thread safety: one reader per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tools::grep {

inline constexpr size_t kReadBufferBytes = 65536;
inline constexpr size_t kLineKeepBytes = 65536;

struct ScannedLine {
  std::string_view text;  // valid UTF-8; valid until the next call
  bool cut = false;
};

// The text a line's raw bytes (without the line feed) become; `scratch` holds it when it is not
// a view of `raw`.
ScannedLine scan_line(std::string_view raw, bool cut_by_bytes, std::string& scratch);

class LineReader {
 public:
  // Takes `fd` (not owned) at its current position and fills the buffer once: first_fill() is
  // what that read gave (empty after a failure, which is not the end: later reads go on).
  explicit LineReader(int fd);
  // The same, reading into `buffer` (kReadBufferBytes, owned by the caller, who may hand it to
  // one reader after another) instead of a buffer of its own.
  LineReader(int fd, char* buffer);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  std::string_view first_fill() const { return {buf_, first_fill_}; }

  // The next line; false at the end of the file.
  bool next(ScannedLine& out);

  // A run of raw lines: either several whole lines straight from the buffer, each ended by its
  // line feed and at most kReadBufferBytes - 1 bytes long (`lines`), or one line without its
  // line feed that is the file's last or was longer than the buffer (`single`, with `cut` when
  // bytes were dropped). False at the end of the file.
  struct Block {
    enum Kind { kLines, kSingle } kind = kLines;
    std::string_view bytes;
    bool cut = false;
  };
  bool next_block(Block& out);

 private:
  bool fill();  // reads more at end_; false at the end (or a failure)

  int fd_;
  std::unique_ptr<char[]> own_;
  char* buf_;
  size_t pos_ = 0, end_ = 0, first_fill_ = 0;
  bool eof_ = false;
  std::string long_line_;
  // next(): the block being walked, and the decoded text of the current line when needed.
  Block block_;
  size_t block_pos_ = 0;
  bool in_block_ = false;
  std::string scratch_;
};

}  // namespace tools::grep

// The Read tool's pass over a file too large to hold whole: one streaming pass that yields what
// reading the whole file would (the tag of the normalised text, its line count and the read
// window), holding only the window and a chunk at a time.
//
// The pass applies the same steps as the whole-file path, chunk by chunk: the binary check on
// the leading bytes, the byte-order mark, lossy UTF-8 decoding (a character split across chunks
// is decoded whole), CRLF and lone CR to LF (a CR at the end of a chunk waits for the next),
// trailing blanks left out of the tag (a run of blanks waits for what follows it) and lines cut
// at kReadLineChars characters for the window. Its result equals the whole-file one for every
// input and every chunk size.
//
// Thread safety: no shared state.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tools/hashline/read_window.h"

namespace tools {

// What Read shows of a text file.
struct ReadFacts {
  std::string tag;         // of the whole normalised text
  size_t total_lines = 0;  // lines of the whole normalised text
  hashline::ReadWindow window;
};

struct StreamedRead {
  bool binary = false;  // the leading bytes look binary; `facts` is empty
  ReadFacts facts;
};

// Reads `fd` from its current position to the end in chunks of `chunk_bytes`. Failure: the
// operating system's error text of a failed read.
std::expected<StreamedRead, std::string> stream_read_window(int fd, std::string_view display_path,
                                                            size_t offset, size_t limit,
                                                            size_t chunk_bytes = 1 << 20);

}  // namespace tools

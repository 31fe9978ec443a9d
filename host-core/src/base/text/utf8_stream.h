// Incremental lossy UTF-8 decoding of a byte stream that arrives in chunks (process output).
//
// A character split across chunks is decoded once, whole, when its last byte arrives; an
// incomplete sequence at the very end of the stream becomes one U+FFFD at `finish`. The
// concatenation of everything returned equals `to_utf8_lossy` of all bytes pushed, however
// the stream was chunked.
//
// Not thread-safe: one owner feeds it.
#pragma once

#include <string>
#include <string_view>

namespace text {

class Utf8StreamDecoder {
 public:
  // Decodes as much of (pending bytes + chunk) as can be decided now. A trailing sequence that
  // may still be completed by the next chunk stays pending.
  std::string push(std::string_view chunk);

  // Decodes what is pending (an incomplete sequence gives one U+FFFD) and clears it.
  std::string finish();

  // Bytes held back, waiting for the rest of a character (0 to 3).
  size_t pending_size() const { return pending_.size(); }

 private:
  std::string pending_;
};

}  // namespace text

#include "text/utf8_stream.h"

#include <cstdint>
#include <cstring>

#include "text/utf8.h"

namespace text {

std::string Utf8StreamDecoder::push(std::string_view chunk) {
  std::string bytes;
  std::string_view in = chunk;
  if (!pending_.empty()) {
    bytes = std::move(pending_);
    pending_.clear();
    bytes.append(chunk);
    in = bytes;
  }
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    // Process output is mostly ASCII: copy runs of it in bulk, eight bytes at a time.
    size_t j = i;
    while (j + 8 <= in.size()) {
      uint64_t word;
      std::memcpy(&word, in.data() + j, sizeof word);
      if (word & 0x8080808080808080ull) break;
      j += 8;
    }
    while (j < in.size() && static_cast<unsigned char>(in[j]) < 0x80) ++j;
    if (j > i) {
      out.append(in.data() + i, j - i);
      i = j;
      continue;
    }
    const Utf8Unit u = decode_utf8_unit(in, i);
    if (u.kind == Utf8Unit::kIncomplete) {
      // Only possible at the end: the next chunk may complete it.
      pending_.assign(in.substr(i));
      break;
    }
    if (u.kind == Utf8Unit::kValid) {
      out.append(in.substr(i, u.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += u.length;
  }
  return out;
}

std::string Utf8StreamDecoder::finish() {
  std::string out = to_utf8_lossy(pending_);
  pending_.clear();
  return out;
}

}  // namespace text

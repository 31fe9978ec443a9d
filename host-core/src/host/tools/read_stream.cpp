#include "tools/read_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/fd.h"
#include "text/chars.h"
#include "text/sha256.h"
#include "text/utf8_stream.h"
#include "tools/hashline/tag.h"

namespace tools {
namespace {

namespace tag = hashline::tag;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
// A window line keeps this many bytes at most: 4 bytes a character, so the first
// kReadLineChars characters always fit, and a longer line is always cut.
constexpr size_t kKeptLineBytes = 4 * hashline::kReadLineChars;
constexpr size_t kHashBatch = 256 * 1024;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Takes LF text in pieces: hashes it trimmed for the tag, counts its lines and builds the
// window of lines [offset, offset + limit).
class LfTextSink {
 public:
  LfTextSink(std::string_view display_path, size_t offset, size_t limit)
      : offset_(offset), builder_(display_path, 4, limit) {}

  void push(std::string_view piece) {
    if (piece.empty()) return;
    last_ = piece.back();
    while (!piece.empty()) {
      const void* hit = std::memchr(piece.data(), '\n', piece.size());
      const size_t end =
          hit ? static_cast<size_t>(static_cast<const char*>(hit) - piece.data()) : piece.size();
      segment(piece.substr(0, end));
      if (!hit) break;
      end_line(/*lf=*/true);
      piece.remove_prefix(end + 1);
    }
  }

  ReadFacts finish() && {
    if (last_ != 0 && last_ != '\n') end_line(/*lf=*/false);  // a last line without LF
    if (!hash_buf_.empty()) sha_.update(hash_buf_);
    ReadFacts out;
    out.tag = tag::tag_of_trimmed_digest(sha_.finish());
    out.total_lines = lines_;
    const size_t shown = builder_.shown_lines();
    out.window = std::move(builder_).finish(out.tag, offset_ + shown < lines_);
    return out;
  }

 private:
  bool in_window() const { return lines_ >= offset_ && !builder_.closed(); }

  // A stretch of the current line (no LF in it).
  void segment(std::string_view seg) {
    if (seg.empty()) return;
    size_t kept = seg.size();
    while (kept > 0 && is_blank(seg[kept - 1])) --kept;
    if (kept > 0) {
      hash_buf_ += blanks_;
      blanks_.clear();
      hash_buf_.append(seg.substr(0, kept));
      if (hash_buf_.size() >= kHashBatch) {
        sha_.update(hash_buf_);
        hash_buf_.clear();
      }
    }
    blanks_.append(seg.substr(kept));
    if (in_window()) {
      const size_t room = kKeptLineBytes + 1 - std::min(line_.size(), kKeptLineBytes + 1);
      line_.append(seg.substr(0, std::min(room, seg.size())));
    }
    line_bytes_ += seg.size();
  }

  // The current line ends (at an LF, or at the end of a text without a final one).
  void end_line(bool lf) {
    blanks_.clear();
    if (lf) hash_buf_.push_back('\n');
    if (in_window()) {
      const std::string_view shown = text::clip_chars(line_, hashline::kReadLineChars);
      builder_.add(static_cast<uint32_t>(lines_ + 1), shown, shown.size() < line_bytes_);
    }
    line_.clear();
    line_bytes_ = 0;
    ++lines_;
  }

  size_t offset_;
  hashline::ReadWindowBuilder builder_;
  text::Sha256 sha_;
  std::string hash_buf_;  // trimmed text not yet hashed
  std::string blanks_;    // blanks at the end of the current line so far
  std::string line_;      // kept bytes of the current line, when it is in the window
  size_t line_bytes_ = 0;
  size_t lines_ = 0;  // lines ended so far
  char last_ = 0;     // last character pushed; 0 while nothing was
};

// Turns decoded text into LF text: CRLF and lone CR become LF, a CR at the end of a piece waits.
class CrConverter {
 public:
  explicit CrConverter(LfTextSink& sink) : sink_(sink) {}

  void push(std::string_view d) {
    if (d.empty()) return;
    out_.clear();
    if (pending_cr_) {
      out_.push_back('\n');
      if (d.front() == '\n') d.remove_prefix(1);
      pending_cr_ = false;
    }
    while (!d.empty()) {
      const void* hit = std::memchr(d.data(), '\r', d.size());
      if (!hit) {
        out_.append(d);
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - d.data());
      out_.append(d.substr(0, at));
      if (at + 1 == d.size()) {
        pending_cr_ = true;
        break;
      }
      out_.push_back('\n');
      d.remove_prefix(d[at + 1] == '\n' ? at + 2 : at + 1);
    }
    sink_.push(out_);
  }

  void finish() {
    if (pending_cr_) sink_.push("\n");
    pending_cr_ = false;
  }

 private:
  LfTextSink& sink_;
  std::string out_;
  bool pending_cr_ = false;
};

}  // namespace

std::expected<StreamedRead, std::string> stream_read_window(int fd, std::string_view display_path,
                                                            size_t offset, size_t limit,
                                                            size_t chunk_bytes) {
  chunk_bytes = std::max<size_t>(chunk_bytes, 1);
  StreamedRead out;
  // The leading bytes decide binary content and the byte-order mark before anything is decoded.
  std::string head(tag::kBinarySampleBytes, '\0');
  auto got = platform::read_full(fd, head.data(), head.size());
  if (!got) return std::unexpected(got.error().message);
  head.resize(*got);
  if (tag::looks_binary_bytes(head)) {
    out.binary = true;
    return out;
  }
  std::string_view rest = head;
  if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());

  LfTextSink sink(display_path, offset, limit);
  CrConverter cr(sink);
  text::Utf8StreamDecoder decoder;
  auto feed = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t n = std::min(bytes.size(), chunk_bytes);
      cr.push(decoder.push(bytes.substr(0, n)));
      bytes.remove_prefix(n);
    }
  };
  feed(rest);
  if (head.size() == tag::kBinarySampleBytes) {
    std::vector<char> buf(chunk_bytes);
    for (;;) {
      auto n = platform::read_some(fd, buf.data(), buf.size());
      if (!n) return std::unexpected(n.error().message);
      if (*n == 0) break;
      feed(std::string_view(buf.data(), *n));
    }
  }
  cr.push(decoder.finish());
  cr.finish();
  out.facts = std::move(sink).finish();
  return out;
}

}  // namespace tools

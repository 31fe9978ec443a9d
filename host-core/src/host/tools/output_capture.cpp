#include "tools/output_capture.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/core.h>

namespace tools {

std::string_view stream_name(OutputStream s) {
  return s == OutputStream::kStdout ? "stdout" : "stderr";
}

uint64_t count_line_feeds(std::string_view text) {
  return static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

uint64_t piece_lines(std::string_view text) {
  if (text.empty()) return 0;
  return count_line_feeds(text) + (text.back() == '\n' ? 0 : 1);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return b > max - a ? max : a + b;
}

std::string CapturedOutput::push(std::string_view chunk) {
  std::string text = decoder_.push(chunk);
  retain(text);
  return text;
}

std::string CapturedOutput::finish() {
  std::string text = decoder_.finish();
  retain(text);
  return text;
}

void CapturedOutput::retain(std::string_view text) {
  const size_t len = text.size();
  if (len == 0) return;
  if (truncated_ && retained_.size() >= kCaptureMaxBytes) {
    omitted_bytes_ = saturating_add(omitted_bytes_, len);
    omitted_lines_ = saturating_add(omitted_lines_, piece_lines(text));
    return;
  }
  // Where the line limit cuts: just after the line feed that reaches it.
  size_t line_cut = 0;
  if (retained_lines_ < kCaptureMaxLines) {
    uint64_t want = kCaptureMaxLines - retained_lines_;
    line_cut = len;
    const char* p = text.data();
    const char* end = p + len;
    while (p < end) {
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
      if (!lf) break;
      p = static_cast<const char*>(lf) + 1;
      if (--want == 0) {
        line_cut = static_cast<size_t>(p - text.data());
        break;
      }
    }
  }
  const size_t room = retained_.size() < kCaptureMaxBytes ? kCaptureMaxBytes - retained_.size() : 0;
  size_t keep = std::min(room, line_cut);
  // Never split a character: step back over continuation bytes.
  while (keep > 0 && keep < len && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  const std::string_view kept = text.substr(0, keep);
  retained_.append(kept);
  retained_lines_ += count_line_feeds(kept);
  if (keep == len) return;
  const std::string_view rest = text.substr(keep);
  truncated_ = true;
  omitted_bytes_ = saturating_add(omitted_bytes_, rest.size());
  omitted_lines_ = saturating_add(omitted_lines_, piece_lines(rest));
}

CapturedOutput::Result CapturedOutput::result() const {
  Result r{retained_, truncated_};
  if (truncated_) {
    r.text += fmt::format(
        "\n\n[truncated: output exceeded {}KB or {} lines; omitted {} bytes and {} lines]",
        kCaptureMaxBytes / 1024, kCaptureMaxLines, omitted_bytes_, omitted_lines_);
  }
  return r;
}

}  // namespace tools

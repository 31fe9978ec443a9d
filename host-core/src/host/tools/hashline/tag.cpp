#include "tools/hashline/tag.h"

#include <algorithm>
#include <cstring>

#include "text/sha256.h"
#include "text/utf8.h"

namespace tools::hashline::tag {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

template <class Line>
std::string join_any(std::span<const Line> lines, bool trailing) {
  size_t size = trailing ? 1 : 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  if (trailing) out.push_back('\n');
  return out;
}

}  // namespace

NormalizedFile normalize_file(std::string_view bytes) {
  NormalizedFile out;
  if (bytes.substr(0, 3) == kBom) {
    out.bom = true;
    bytes.remove_prefix(3);
  }
  std::string text = text::to_utf8_lossy(bytes);

  const size_t lf_count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  const char* first_cr = static_cast<const char*>(std::memchr(text.data(), '\r', text.size()));
  if (first_cr == nullptr) {
    out.text = std::move(text);
    return out;
  }

  // One pass does both replacements: a CR followed by LF is dropped, any other CR becomes LF.
  size_t crlf_count = 0;
  const size_t start = static_cast<size_t>(first_cr - text.data());
  size_t w = start;
  for (size_t r = start; r < text.size(); ++r) {
    const char c = text[r];
    if (c == '\r') {
      if (r + 1 < text.size() && text[r + 1] == '\n') {
        ++crlf_count;
        continue;
      }
      text[w++] = '\n';
    } else {
      text[w++] = c;
    }
  }
  text.resize(w);
  const size_t bare_lf = lf_count > crlf_count ? lf_count - crlf_count : 0;
  out.crlf = crlf_count > bare_lf;
  out.text = std::move(text);
  return out;
}

std::string encode_bytes(std::string_view lf_text, bool crlf, bool bom) {
  std::string out;
  if (bom) out.append(kBom);
  if (!crlf) {
    out.append(lf_text);
    return out;
  }
  out.reserve(out.size() + lf_text.size() +
              static_cast<size_t>(std::count(lf_text.begin(), lf_text.end(), '\n')));
  size_t pos = 0;
  while (pos <= lf_text.size()) {
    const size_t lf = lf_text.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.append(lf_text.substr(pos));
      break;
    }
    out.append(lf_text.substr(pos, lf - pos));
    out.append("\r\n");
    pos = lf + 1;
  }
  return out;
}

std::string tag_of_lf_text(std::string_view lf_text) {
  // The trimmed text is hashed without building it: untouched stretches go to the digest in
  // one piece and are broken only where a line actually has trailing blanks.
  text::Sha256 h;
  const char* data = lf_text.data();
  const size_t size = lf_text.size();
  size_t chunk = 0;  // start of the stretch not yet hashed
  size_t line = 0;   // start of the current line
  while (true) {
    const void* hit = line < size ? std::memchr(data + line, '\n', size - line) : nullptr;
    const size_t end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - data) : size;
    size_t kept = end;
    while (kept > line && is_trailing_blank(data[kept - 1])) --kept;
    if (kept != end) {
      h.update(lf_text.substr(chunk, kept - chunk));
      chunk = end;  // the LF (if any) starts the next stretch
    }
    if (!hit) break;
    line = end + 1;
  }
  h.update(lf_text.substr(chunk));
  const text::Sha256Digest d = h.finish();
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[d[30] >> 4], kHex[d[30] & 0xF], kHex[d[31] >> 4], kHex[d[31] & 0xF]};
}

bool is_tag_form(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), is_hex_digit);
}

std::vector<std::string_view> split_lines(std::string_view lf_text) {
  std::vector<std::string_view> lines;
  if (lf_text.empty()) return lines;
  lines.reserve(count_lines(lf_text));
  size_t pos = 0;
  while (pos < lf_text.size()) {
    const size_t lf = lf_text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(lf_text.substr(pos));
      break;
    }
    lines.push_back(lf_text.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

size_t count_lines(std::string_view lf_text) {
  if (lf_text.empty()) return 0;
  const size_t lfs = static_cast<size_t>(std::count(lf_text.begin(), lf_text.end(), '\n'));
  return lf_text.back() == '\n' ? lfs : lfs + 1;
}

std::string join_lines(std::span<const std::string_view> lines, bool trailing) {
  return join_any(lines, trailing);
}

std::string join_lines(std::span<const std::string> lines, bool trailing) {
  return join_any(lines, trailing);
}

bool looks_binary_bytes(std::string_view bytes) {
  if (bytes.empty()) return false;
  const std::string_view sample = bytes.substr(0, kBinarySampleBytes);
  size_t control = 0;
  for (char ch : sample) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0) return true;
    if (b < 0x09 || (b >= 0x0E && b <= 0x1F)) ++control;
  }
  return control * 10 > sample.size() * 3;
}

std::string section_header(std::string_view path, std::string_view tag) {
  std::string out;
  out.reserve(path.size() + tag.size() + 3);
  out.push_back('[');
  out.append(path);
  out.push_back('#');
  out.append(tag);
  out.push_back(']');
  return out;
}

std::optional<SectionHeader> parse_section_header(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view inner = line.substr(1, line.size() - 2);
  const size_t hash = inner.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view tag = inner.substr(hash + 1);
  if (!is_tag_form(tag)) return std::nullopt;
  return SectionHeader{std::string(inner.substr(0, hash)), std::string(tag)};
}

std::string strip_write_markup(std::string_view text) {
  const bool trailing = !text.empty() && text.back() == '\n';
  std::string_view body = trailing ? text.substr(0, text.size() - 1) : text;
  const size_t first_lf = body.find('\n');
  const std::string_view first =
      first_lf == std::string_view::npos ? body : body.substr(0, first_lf);
  if (!parse_section_header(first)) return std::string(text);

  std::vector<std::string_view> lines;
  if (first_lf != std::string_view::npos) {
    // Every piece after the header, empty ones included.
    size_t pos = first_lf + 1;
    while (true) {
      const size_t lf = body.find('\n', pos);
      std::string_view l = body.substr(pos, lf == std::string_view::npos ? body.size() - pos
                                                                          : lf - pos);
      const size_t colon = l.find(':');
      if (colon != std::string_view::npos && colon > 0 &&
          std::all_of(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(colon),
                      [](char c) { return c >= '0' && c <= '9'; })) {
        l.remove_prefix(colon + 1);
      }
      lines.push_back(l);
      if (lf == std::string_view::npos) break;
      pos = lf + 1;
    }
  }
  return join_lines(std::span<const std::string_view>(lines), trailing);
}

}  // namespace tools::hashline::tag

#include "tools/hashline/tag.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "text/sha256.h"
#include "text/utf8.h"

namespace tools::hashline::tag {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Number of LFs; memchr skips the bytes between them far faster than a byte loop.
size_t count_lf(std::string_view s) {
  size_t n = 0;
  const char* p = s.data();
  const char* end = p + s.size();
  while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
    ++n;
    p = static_cast<const char*>(hit) + 1;
  }
  return n;
}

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
  char* data = text.data();
  const size_t size = text.size();
  const void* first_cr = std::memchr(data, '\r', size);
  if (first_cr == nullptr) {  // no CR: nothing to replace, and no CRLF to count
    out.text = std::move(text);
    return out;
  }

  const size_t lf_count = count_lf(text);
  // One pass does both replacements: a CR followed by LF is dropped, any other CR becomes LF;
  // the stretches between CRs move down in one piece.
  size_t crlf_count = 0;
  size_t r = static_cast<size_t>(static_cast<const char*>(first_cr) - data);
  size_t w = r;
  while (r < size) {  // data[r] is a CR
    if (r + 1 < size && data[r + 1] == '\n') {
      ++crlf_count;
    } else {
      data[w++] = '\n';
    }
    ++r;
    const void* next = std::memchr(data + r, '\r', size - r);
    const size_t stop = next ? static_cast<size_t>(static_cast<const char*>(next) - data) : size;
    std::memmove(data + w, data + r, stop - r);
    w += stop - r;
    r = stop;
  }
  text.resize(w);
  const size_t bare_lf = lf_count > crlf_count ? lf_count - crlf_count : 0;
  out.crlf = crlf_count > bare_lf;
  out.text = std::move(text);
  return out;
}

NormalizedFile normalize_owned_bytes(std::string&& bytes) {
  bool plain = false;
  return normalize_owned_bytes(std::move(bytes), plain);
}

NormalizedFile normalize_owned_bytes(std::string&& bytes, bool& plain) {
  plain = !(std::string_view(bytes).substr(0, 3) == kBom ||
            std::memchr(bytes.data(), '\r', bytes.size()) != nullptr ||
            !text::is_valid_utf8(bytes));
  if (!plain) return normalize_file(std::string_view(bytes));
  NormalizedFile out;
  out.text = std::move(bytes);
  return out;
}

std::string encode_bytes(std::string_view lf_text, bool crlf, bool bom) {
  std::string out;
  if (bom) out.append(kBom);
  if (!crlf) {
    out.append(lf_text);
    return out;
  }
  out.reserve(out.size() + lf_text.size() + count_lf(lf_text));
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

namespace {

using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Marks the bytes of p[i, i + 16) that are an LF right after a blank (i >= 1).
Bytes16 blank_lf_marks(const unsigned char* p, size_t i) {
  Bytes16 cur, prev;
  std::memcpy(&cur, p + i, 16);
  std::memcpy(&prev, p + i - 1, 16);
  return reinterpret_cast<Bytes16>((cur == '\n') &
                                   ((prev == ' ') | (prev == '\t') | (prev == '\r')));
}

bool any_marked(Bytes16 v) {
  uint64_t half[2];
  std::memcpy(half, &v, 16);
  return (half[0] | half[1]) != 0;
}

// The first position in [from, to) (from >= 1) holding an LF right after a blank, or `to`.
// Most lines of most files end without blanks, so whole 64-byte stretches are ruled out at
// once and only a stretch with a mark is looked at byte by byte.
size_t next_blank_lf(const unsigned char* p, size_t from, size_t to) {
  size_t i = from;
  for (; i + 64 <= to; i += 64) {
    const Bytes16 marks = blank_lf_marks(p, i) | blank_lf_marks(p, i + 16) |
                          blank_lf_marks(p, i + 32) | blank_lf_marks(p, i + 48);
    if (any_marked(marks)) break;
  }
  for (; i < to; ++i) {
    if (p[i] == '\n' && is_trailing_blank(static_cast<char>(p[i - 1]))) return i;
  }
  return to;
}

}  // namespace

namespace {

// Hashes `lf_text` trimmed as the tag needs it, going on from `chunk` with `h` holding the
// trimmed text before it (`chunk` is 0 with a fresh digest, or the position of an LF). Keeps a
// mark at the last LF of every block in `marks` when given.
std::string hash_trimmed_from(text::Sha256& h, std::string_view lf_text, size_t chunk,
                              std::vector<std::pair<size_t, std::unique_ptr<text::Sha256>>>* marks) {
  // The trimmed text is hashed without building it: stretches without trailing blanks go to
  // the digest whole, and the text is broken only where a line actually ends in blanks. The
  // text is scanned and hashed block by block so each block is hashed while still in cache.
  constexpr size_t kBlock = 64 * 1024;
  const auto* data = reinterpret_cast<const unsigned char*>(lf_text.data());
  const size_t size = lf_text.size();
  // Hashes up to `end` without the blanks before it (never past `chunk`, which is 0 or an LF);
  // the stretch from `next` on is still to come.
  auto cut = [&](size_t end, size_t next) {
    size_t kept = end;
    while (kept > chunk && is_trailing_blank(static_cast<char>(data[kept - 1]))) --kept;
    h.update(lf_text.substr(chunk, kept - chunk));
    chunk = next;
  };
  for (size_t pos = chunk + 1; pos < size;) {
    const size_t block_end = std::min(size, pos + kBlock);
    for (size_t i = next_blank_lf(data, pos, block_end); i < block_end;
         i = next_blank_lf(data, i + 1, block_end)) {
      cut(i, i);
    }
    // Everything before the block's last LF is settled: no later trim can reach back past it.
    const size_t from = std::max(chunk, pos);
    if (const void* lf = memrchr(data + from, '\n', block_end - from)) {
      const size_t at = static_cast<size_t>(static_cast<const unsigned char*>(lf) - data);
      h.update(lf_text.substr(chunk, at - chunk));
      chunk = at;
      if (marks != nullptr && block_end < size) {
        auto state = std::make_unique<text::Sha256>();
        state->resume_from(h);
        marks->emplace_back(at, std::move(state));
      }
    }
    pos = block_end;
  }
  cut(size, size);  // the last line has no LF after it (or is the empty piece after one)
  return tag_of_trimmed_digest(h.finish());
}

}  // namespace

TagMarks::TagMarks() = default;
TagMarks::~TagMarks() = default;
TagMarks::TagMarks(TagMarks&&) noexcept = default;
TagMarks& TagMarks::operator=(TagMarks&&) noexcept = default;

std::string tag_of_lf_text(std::string_view lf_text) {
  text::Sha256 h;
  return hash_trimmed_from(h, lf_text, 0, nullptr);
}

std::string tag_of_lf_text(std::string_view lf_text, TagMarks* marks) {
  if (marks == nullptr) return tag_of_lf_text(lf_text);
  std::vector<std::pair<size_t, std::unique_ptr<text::Sha256>>> taken;
  text::Sha256 h;
  std::string tag = hash_trimmed_from(h, lf_text, 0, &taken);
  marks->marks_.clear();
  marks->marks_.reserve(taken.size());
  for (auto& [at, state] : taken) marks->marks_.push_back({at, std::move(state)});
  return tag;
}

size_t TagMarks::memory_bytes() const {
  // A digest state is an EVP context with its SHA-256 block state, about 256 bytes allocated.
  return marks_.capacity() * sizeof(Mark) + marks_.size() * 256;
}

std::string tag_of_edited_text(std::string_view lf_text, size_t common, const TagMarks& marks,
                               TagMarks* new_marks) {
  // The last mark whose LF lies inside the common beginning: the trimmed text before it, and
  // the LF that ends its line, are the same in both texts.
  const TagMarks::Mark* from = nullptr;
  for (const TagMarks::Mark& m : marks.marks_) {
    if (m.at >= common || m.at >= lf_text.size()) break;
    from = &m;
  }
  std::vector<std::pair<size_t, std::unique_ptr<text::Sha256>>> taken;
  auto* const take = new_marks != nullptr ? &taken : nullptr;
  text::Sha256 h;
  std::string tag;
  if (from == nullptr) {
    tag = hash_trimmed_from(h, lf_text, 0, take);
  } else {
    h.resume_from(*from->state);
    tag = hash_trimmed_from(h, lf_text, from->at, take);
  }
  if (new_marks != nullptr) {
    // A mark needs only to stand at an LF with the trimmed text before it hashed, in order:
    // the old marks up to `from` lie in the common beginning, and the rest were taken above.
    std::vector<TagMarks::Mark> out;
    out.reserve((from != nullptr ? static_cast<size_t>(from - marks.marks_.data()) + 1 : 0) +
                taken.size());
    if (from != nullptr) {
      for (const TagMarks::Mark* m = marks.marks_.data(); m <= from; ++m) {
        auto state = std::make_unique<text::Sha256>();
        state->resume_from(*m->state);
        out.push_back({m->at, std::move(state)});
      }
    }
    for (auto& [at, state] : taken) out.push_back({at, std::move(state)});
    new_marks->marks_ = std::move(out);
  }
  return tag;
}

std::string tag_of_trimmed_digest(const text::Sha256Digest& d) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[d[30] >> 4], kHex[d[30] & 0xF], kHex[d[31] >> 4], kHex[d[31] & 0xF]};
}

bool is_tag_form(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), is_hex_digit);
}

std::vector<std::string_view> split_lines(std::string_view lf_text) {
  std::vector<std::string_view> lines;
  // Room for lines of 32 bytes on average, so a large text of ordinary lines is split without
  // growing the list again and again.
  lines.reserve(lf_text.size() / 32 + 1);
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
  const size_t lfs = count_lf(lf_text);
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
  if (std::memchr(sample.data(), 0, sample.size()) != nullptr) return true;
  // Counted without an early exit, so the loop runs on vector registers (Grep asks this of
  // every file it reads).
  size_t control = 0;
  for (char ch : sample) {
    const auto b = static_cast<unsigned char>(ch);
    control += static_cast<size_t>((b >= 0x01 && b < 0x09) | (b >= 0x0E && b <= 0x1F));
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
      std::string_view l =
          body.substr(pos, lf == std::string_view::npos ? body.size() - pos : lf - pos);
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

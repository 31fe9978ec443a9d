#include "transcripts/layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "platform/fd.h"
#include "platform/file.h"
#include "runtime/cancel.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "transcripts/files.h"
#include "transcripts/line_reader.h"
#include "transcripts/sniff.h"

namespace fs = std::filesystem;

namespace transcripts {
namespace {

// Scans read in larger chunks than the line readers: a cold scan of a long transcript should
// cost about what reading the file costs.
constexpr size_t kScanChunk = 1 << 16;

// Lines are indexed by the kind their raw bytes sniff as, UTF-8 or not: a damaged message line
// stays a message position, which the readers answer as unreadable (damaged_lines.h). The scan
// logs nothing; the readers warn about the lines they read.
void index_line(std::string_view line, uint64_t offset, TranscriptLayout& layout) {
  auto kind = sniff_line_kind(line);
  if (!kind) return;
  if (*kind == "message") {
    layout.messages.push_back(offset);
  } else if (*kind == "compaction") {
    layout.compactions.push_back(offset);
  }
}

bool parse_u64_token(std::string_view t, uint64_t& out) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && p == t.data() + t.size();
}

bool strictly_increasing(const std::vector<uint64_t>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] <= v[i - 1]) return false;
  }
  return true;
}

void append_offsets(std::string& out, const std::vector<uint64_t>& list) {
  char num[24];
  for (size_t i = 0; i < list.size(); ++i) {
    auto [p, ec] = std::to_chars(num, num + sizeof num, list[i]);
    out.append(num, p);
    out.push_back((i % 8 == 7) ? '\n' : ' ');
  }
  if (list.size() % 8 != 0) out.push_back('\n');
}

}  // namespace

uint64_t identity_stamp(const struct stat& st) {
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  // Linux device numbers are 64-bit; the stamp takes the low 32 bits as a signed number.
  const int32_t dev32 = static_cast<int32_t>(static_cast<uint32_t>(st.st_dev & 0xFFFFFFFFu));
  const uint64_t dev = static_cast<uint64_t>(static_cast<int64_t>(dev32)) << 17;
  return (ino * 0x9E3779B97F4A7C15ULL) ^ dev;
}

Result<TranscriptLayout> scan_layout(const fs::path& path, const TranscriptLayout& layout,
                                     ScanStop stop) {
  auto opened = platform::open_if_exists(path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path.string()));
  if (!*opened) return TranscriptLayout{};
  platform::UniqueFd fd = std::move(**opened);
  TranscriptLayout out = layout;
  // An unfinished last line indexed by the scan before is scanned again with what follows it.
  std::erase_if(out.messages, [&](uint64_t o) { return o >= layout.scanned_len; });
  std::erase_if(out.compactions, [&](uint64_t o) { return o >= layout.scanned_len; });
  uint64_t offset = layout.scanned_len;
  if (offset != 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return fail(platform::os_error(errno).context("seek " + path.string()));
  }
  std::string chunk(kScanChunk, '\0');
  std::string carry;  // the start of a line that the previous chunk did not finish
  for (;;) {
    if (stop == ScanStop::kWithContext) runtime::check_current();
    auto n = platform::read_some(fd.get(), chunk.data(), chunk.size());
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    std::string_view data(chunk.data(), *n);
    size_t pos = 0;
    if (!carry.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (!nl) {
        carry.append(data);
        continue;
      }
      size_t take = static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
      carry.append(data.substr(0, take));
      index_line(carry, offset, out);
      offset += carry.size();
      release_if_huge(carry);
      pos = take;
    }
    while (pos < data.size()) {
      const void* nl = std::memchr(data.data() + pos, '\n', data.size() - pos);
      if (!nl) {
        carry.assign(data.substr(pos));
        break;
      }
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
      std::string_view line = data.substr(pos, end - pos);
      index_line(line, offset, out);
      offset += line.size();
      pos = end;
    }
  }
  // An unfinished last line (a write or a block cut short) is indexed, so that every reader
  // counts it as the whole read does, but not counted as scanned: the next scan reads it again
  // with whatever an append puts after it.
  if (!carry.empty()) index_line(carry, offset, out);
  out.scanned_len = offset;
  return out;
}

Result<fs::path> layout_cache_path(const fs::path& data_root, std::string_view id) {
  return path_for(data_root, id, ".jsonl.layout");
}

Result<bool> offsets_look_like_a_scan(const fs::path& path, const TranscriptLayout& layout) {
  struct Check {
    uint64_t offset;
    std::string_view kind;
  };
  std::vector<Check> checks;
  if (!layout.messages.empty()) checks.push_back({layout.messages.front(), "message"});
  if (!layout.compactions.empty()) checks.push_back({layout.compactions.front(), "compaction"});
  for (const auto& c : checks) {
    if (c.offset >= layout.scanned_len) return false;
    auto fd = platform::open_fd(path, O_RDONLY);
    if (!fd) return fail(std::move(fd.error()));
    char buf[4096];
    auto n = platform::read_at(fd->get(), buf, sizeof buf, c.offset);
    if (!n) return fail(std::move(n.error()));
    std::string txt = text::to_utf8_lossy(std::string_view(buf, *n));
    std::string_view line = txt;
    if (size_t nl = line.find('\n'); nl != std::string_view::npos) {
      line = line.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    auto kind = sniff_line_kind(text::trim(line));
    if (!kind || *kind != c.kind) return false;
  }
  return true;
}

Result<std::optional<TranscriptLayout>> load_layout_cache(const fs::path& data_root,
                                                          std::string_view id,
                                                          const struct stat& st) {
  using None = std::optional<TranscriptLayout>;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kLayoutCacheMinBytes) return None();
  auto transcript = path_for(data_root, id, ".jsonl");
  auto cache = layout_cache_path(data_root, id);
  if (!transcript || !cache) return None();
  auto content = platform::read_file_if_exists(*cache);
  if (!content || !*content || !text::is_valid_utf8(**content)) return None();

  std::string_view s = **content;
  size_t pos = 0;
  auto next = [&](uint64_t& out) -> bool {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (pos < s.size() && ws(s[pos])) ++pos;
    if (pos >= s.size()) return false;
    size_t start = pos;
    while (pos < s.size() && !ws(s[pos])) ++pos;
    return parse_u64_token(s.substr(start, pos - start), out);
  };
  uint64_t stamp = 0, scanned = 0, m = 0, c = 0;
  if (!next(stamp) || stamp != identity_stamp(st)) return None();
  if (!next(scanned) || scanned < kLayoutCacheMinBytes || scanned > size) return None();
  if (!next(m) || !next(c)) return None();
  // Every offset takes at least two bytes of the file, so counts beyond that are malformed.
  if (m > s.size() || c > s.size()) return None();
  TranscriptLayout layout;
  layout.scanned_len = scanned;
  layout.messages.resize(m);
  layout.compactions.resize(c);
  for (auto& v : layout.messages) {
    if (!next(v)) return None();
  }
  for (auto& v : layout.compactions) {
    if (!next(v)) return None();
  }
  if (!strictly_increasing(layout.messages) || !strictly_increasing(layout.compactions)) {
    return None();
  }
  auto ok = offsets_look_like_a_scan(*transcript, layout);
  if (!ok) return fail(std::move(ok.error()));
  if (!*ok) return None();
  return std::optional<TranscriptLayout>(std::move(layout));
}

Status store_layout_cache(const fs::path& data_root, std::string_view id,
                          const TranscriptLayout& layout) {
  if (layout.scanned_len < kLayoutCacheMinBytes) return {};
  auto transcript = path_for(data_root, id, ".jsonl");
  if (!transcript) return fail(std::move(transcript.error()));
  struct stat st {};
  if (::stat(transcript->c_str(), &st) != 0) return {};
  if (static_cast<uint64_t>(st.st_size) != layout.scanned_len) return {};
  auto cache = layout_cache_path(data_root, id);
  if (!cache) return fail(std::move(cache.error()));

  std::string out;
  out.reserve(64 + (layout.messages.size() + layout.compactions.size()) * 12);
  out += std::to_string(identity_stamp(st));
  out += ' ';
  out += std::to_string(layout.scanned_len);
  out += '\n';
  out += std::to_string(layout.messages.size());
  out += ' ';
  out += std::to_string(layout.compactions.size());
  out += '\n';
  append_offsets(out, layout.messages);
  append_offsets(out, layout.compactions);

  // Not forced to the device: a lost cache is only rebuilt. A failure leaves the temporary file.
  return platform::replace_file(
      *cache, out, platform::Durability::kAtomic,
      {.temporary = temporary_for(*cache), .permissions = 0666, .keep_temporary_on_failure = true});
}

Result<TranscriptLayout> refresh_layout(const fs::path& data_root, std::string_view id,
                                        const TranscriptLayout& previous) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return TranscriptLayout{};
    return fail(platform::os_error(errno).context("stat " + path->string()));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == previous.scanned_len) return previous;

  TranscriptLayout base = previous;
  if (base.scanned_len == 0) {
    auto cached = load_layout_cache(data_root, id, st);
    if (!cached) return fail(std::move(cached.error()));
    base = *cached ? std::move(**cached) : TranscriptLayout{};
  }
  if (size == base.scanned_len) return base;
  if (size < base.scanned_len) return scan_layout(*path, TranscriptLayout{});

  auto grown = scan_layout(*path, base);
  if (!grown) return grown;
  if (base.scanned_len == 0 || grown->scanned_len - base.scanned_len >= kLayoutCacheRewriteBytes) {
    (void)store_layout_cache(data_root, id, *grown);
  }
  return grown;
}

}  // namespace transcripts

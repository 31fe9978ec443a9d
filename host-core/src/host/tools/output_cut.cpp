#include "tools/output_cut.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "platform/file.h"
#include "timestamps.h"
#include "tools/output_capture.h"

namespace tools {

namespace {

std::atomic<uint64_t> g_spill_seq{0};

// The spill file's path, or none when it could not be written.
std::optional<std::filesystem::path> spill(std::string_view text,
                                           const std::filesystem::path& scratch_dir,
                                           std::string_view prefix, int64_t now_ms) {
  const std::filesystem::path dir = scratch_dir / "tool-output";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  const uint64_t seq = g_spill_seq.fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path path =
      dir / fmt::format("{}-{}-{}.log", prefix, now_ms < 0 ? 0 : now_ms, seq);
  platform::WritableFile::Options options;
  options.create = platform::WritableFile::Create::kExclusive;
  options.permissions = 0666;
  options.no_follow = true;
  auto file = platform::WritableFile::open(path, options);
  Status written = file ? file->append(text) : Status(fail(file.error()));
  if (written) written = file->close();
  if (!written) {
    spdlog::warn("tool output spill failed path={} error={}", path.string(),
                 written.error().message);
    // Only a file this call created is removed (O_EXCL: an existing one was never opened).
    if (file) (void)std::filesystem::remove(path, ec);
    return std::nullopt;
  }
  return path;
}

struct Line {
  size_t begin;
  size_t size;
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back({start, text.size() - start});
      break;
    }
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back({start, end - start});
    start = lf + 1;
  }
  return lines;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

CutText truncate_with_spill(std::string_view text, const CutLimits& limits,
                            const std::optional<std::filesystem::path>& scratch_dir,
                            std::string_view prefix) {
  return truncate_with_spill_at(text, limits, scratch_dir, prefix, db::now_ms());
}

CutText truncate_with_spill_at(std::string_view text, const CutLimits& limits,
                               const std::optional<std::filesystem::path>& scratch_dir,
                               std::string_view prefix, int64_t now_ms) {
  const size_t max_bytes = limits.max_bytes;
  const size_t max_lines = limits.max_lines;
  if (text.size() <= max_bytes && piece_lines(text) <= max_lines)
    return CutText{std::string(text), false};

  std::optional<std::filesystem::path> spilled;
  if (scratch_dir) spilled = spill(text, *scratch_dir, prefix, now_ms);
  const std::string suffix =
      spilled ? fmt::format(" Full output saved to {} \u2014 Grep it, or Read it with offset/limit.",
                            spilled->string())
              : std::string(" Narrow the request to see more.");

  const std::vector<Line> lines = split_lines(text);
  const bool head = limits.keep == CutLimits::Keep::kHead;
  // Kept lines are [first, first + count) of `lines`.
  size_t first = 0, count = 0, size = 0;
  if (head) {
    for (size_t i = 0; i < lines.size() && count < max_lines; ++i) {
      const size_t grown = size + lines[i].size + (count > 0 ? 1 : 0);
      if (grown > max_bytes) break;
      size = grown;
      ++count;
    }
  } else {
    const size_t lowest = lines.size() > max_lines ? lines.size() - max_lines : 0;
    first = lines.size();
    while (first > lowest) {
      const size_t grown = size + lines[first - 1].size + (count > 0 ? 1 : 0);
      if (grown > max_bytes) break;
      size = grown;
      --first;
      ++count;
    }
  }

  std::string kept, notice;
  if (count > 0) {
    kept.reserve(size);
    for (size_t i = first; i < first + count; ++i) {
      if (i > first) kept += '\n';
      kept.append(text.substr(lines[i].begin, lines[i].size));
    }
    notice = fmt::format("[truncated: kept the {} {} of {} lines; limit {} lines / {}KB.{}]",
                         head ? "first" : "last", count, lines.size(), max_lines,
                         max_bytes / 1024, suffix);
  } else {
    // Not even one line fits: a piece of the line at the kept end, on character boundaries.
    const Line line = lines.empty() ? Line{0, 0} : (head ? lines.front() : lines.back());
    const std::string_view whole = text.substr(line.begin, line.size);
    std::string_view piece;
    if (head) {
      size_t n = std::min(max_bytes, whole.size());
      while (n > 0 && n < whole.size() && is_continuation(whole[n])) --n;
      piece = whole.substr(0, n);
    } else {
      size_t from = whole.size() > max_bytes ? whole.size() - max_bytes : 0;
      while (from < whole.size() && is_continuation(whole[from])) ++from;
      piece = whole.substr(from);
    }
    kept.assign(piece);
    notice = fmt::format(
        "[truncated: no complete line fits the {}KB limit; kept {} bytes of a single {}-byte "
        "line.{}]",
        max_bytes / 1024, piece.size(), whole.size(), suffix);
  }
  CutText out;
  out.cut = true;
  out.text = head ? kept + "\n\n" + notice : notice + "\n\n" + kept;
  return out;
}

}  // namespace tools

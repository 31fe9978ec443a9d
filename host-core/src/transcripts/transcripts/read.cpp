#include "transcripts/read.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"
#include "text/whitespace.h"
#include "transcripts/files.h"
#include "transcripts/line_reader.h"
#include "transcripts/sniff.h"

namespace fs = std::filesystem;

namespace transcripts {
namespace {

void take_message(std::string_view line, const fs::path& path, TranscriptRead& out) {
  auto r = read_message_record(line);
  if (r) {
    out.messages.push_back(std::move(*r));
  } else {
    spdlog::warn("skipping invalid message line path={} error={}", path.string(),
                 r.error().message);
  }
}

void take_compaction(std::string_view line, const fs::path& path, TranscriptRead& out) {
  auto r = read_compaction_record(line);
  if (r) {
    out.compactions.push_back(std::move(*r));
  } else {
    spdlog::warn("skipping invalid compaction line path={} error={}", path.string(),
                 r.error().message);
  }
}

}  // namespace

Result<TranscriptRead> read_transcript_window(const fs::path& data_root, std::string_view id) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto opened = platform::open_if_exists(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path->string()));
  if (!*opened) return TranscriptRead{};
  platform::UniqueFd fd = std::move(**opened);
  TranscriptRead out;
  LineReader reader(fd.get());
  std::string line;
  uint64_t offset = 0;
  uint64_t number = 0;
  for (;;) {
    release_if_huge(line);
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    const uint64_t at = offset;
    offset += *n;
    ++number;
    if (reader.last_line_invalid()) {
      invalid_line_warning(fd.get(), *path, at);
      continue;
    }
    auto kind = sniff_line_kind(text::trim_end(line));
    if (!kind) {
      spdlog::warn("skipping unparseable transcript line path={} line={}", path->string(),
                   number);
    } else if (*kind == "message") {
      take_message(text::trim(line), *path, out);
    } else if (*kind == "compaction") {
      take_compaction(text::trim(line), *path, out);
    }
  }
  return out;
}

Result<std::vector<MessageRecord>> read_transcript(const fs::path& data_root, std::string_view id) {
  auto r = read_transcript_window(data_root, id);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->messages);
}

Result<std::vector<CompactionRecord>> read_compactions(const fs::path& data_root,
                                                       std::string_view id) {
  auto r = read_transcript_window(data_root, id);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->compactions);
}

Result<TranscriptRead> read_transcript_window_with_layout(const fs::path& data_root,
                                                          std::string_view id,
                                                          const TranscriptLayout& layout,
                                                          uint64_t start,
                                                          std::optional<uint64_t> count) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  const auto& msgs = layout.messages;
  const auto& comps = layout.compactions;
  const uint64_t n = msgs.size();
  const uint64_t s = std::min<uint64_t>(start, n);

  struct Entry {
    uint64_t offset;
    bool is_message;
  };
  std::vector<Entry> entries;
  if (count) {
    const uint64_t sum = s + *count < s ? UINT64_MAX : s + *count;
    const uint64_t e = std::min<uint64_t>(n, sum);
    for (uint64_t i = s; i < e; ++i) entries.push_back({msgs[i], true});
    if (start < n) {
      const uint64_t first = msgs[s];
      // The last compaction before the window carries the summary the window starts from.
      for (auto it = comps.rbegin(); it != comps.rend(); ++it) {
        if (*it < first) {
          entries.push_back({*it, false});
          break;
        }
      }
      const uint64_t last = e == 0 ? msgs[0] : msgs[e - 1];
      for (uint64_t c : comps) {
        if (c >= first && c <= last) entries.push_back({c, false});
      }
    }
  } else {
    for (uint64_t i = s; i < n; ++i) entries.push_back({msgs[i], true});
    for (uint64_t c : comps) entries.push_back({c, false});
  }
  if (entries.empty()) return TranscriptRead{};
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.offset < b.offset; });

  auto opened = platform::open_if_exists(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path->string()));
  if (!*opened) return TranscriptRead{};
  platform::UniqueFd fd = std::move(**opened);
  TranscriptRead out;
  LineReader reader(fd.get());
  std::string line;
  for (const auto& entry : entries) {
    release_if_huge(line);
    if (auto st = reader.seek(entry.offset); !st) {
      return fail(std::move(st.error()).context("seek " + path->string()));
    }
    auto got = reader.read_line(line);
    if (!got) return fail(std::move(got.error()));
    if (*got == 0) continue;
    if (entry.is_message) {
      take_message(text::trim(line), *path, out);
    } else {
      take_compaction(text::trim(line), *path, out);
    }
  }
  return out;
}

}  // namespace transcripts

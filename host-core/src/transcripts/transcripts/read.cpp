#include "transcripts/read.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "platform/fd.h"
#include "text/whitespace.h"
#include "transcripts/damaged_lines.h"
#include "transcripts/files.h"
#include "transcripts/line_reader.h"
#include "transcripts/sniff.h"

namespace fs = std::filesystem;

namespace transcripts {
namespace {

// Where a line stands: its byte offset, and its number from 1 when the reader walks the file from
// its start.
struct LineAt {
  uint64_t offset;
  std::optional<uint64_t> number;
};

// The record of a line of a known kind, read with `reader`; a damaged line (not UTF-8, or
// rejected) is warned about as `what` and gives none.
template <class Record>
std::optional<Record> read_or_warn(Result<Record> (*reader)(std::string_view),
                                   std::string_view what, std::string_view line, bool utf8,
                                   LineAt at, const fs::path& path) {
  std::string error;
  if (utf8) {
    auto r = reader(text::trim(line));
    if (r) return std::move(*r);
    error = std::move(r.error().message);
  } else {
    error = invalid_utf8_error().message;
  }
  warn_damaged_line(what, path, at.offset, at.number, line, error);
  return std::nullopt;
}

// A damaged message line stays a message: it is answered in `unreadable`, in its place.
void take_message(std::string_view line, bool utf8, LineAt at, const fs::path& path,
                  TranscriptRead& out) {
  if (auto r = read_or_warn(&read_message_record, "skipping invalid message line", line, utf8, at,
                            path)) {
    out.messages.push_back(std::move(*r));
  } else {
    out.unreadable.push_back(unreadable_message(line, at.offset, out.messages.size()));
  }
}

void take_compaction(std::string_view line, bool utf8, LineAt at, const fs::path& path,
                     TranscriptRead& out) {
  if (auto r = read_or_warn(&read_compaction_record, "skipping invalid compaction line", line, utf8,
                            at, path)) {
    out.compactions.push_back(std::move(*r));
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
    const LineAt at{offset, ++number};
    offset += *n;
    const bool utf8 = !reader.last_line_invalid();
    // The kind is sniffed from the raw bytes, as the layout does, so both count the same lines.
    auto kind = sniff_line_kind(text::trim_end(line));
    if (!kind) {
      if (utf8) {
        warn_damaged_line("skipping unparseable transcript line", *path, at.offset, at.number, line,
                          "no record kind");
      } else {
        warn_damaged_line("skipping unreadable line", *path, at.offset, at.number, line,
                          invalid_utf8_error().message);
      }
    } else if (*kind == "message") {
      take_message(line, utf8, at, *path, out);
    } else if (*kind == "compaction") {
      take_compaction(line, utf8, at, *path, out);
    }
  }
  return out;
}

Result<DamagedLines> read_damaged_message_lines(const fs::path& data_root, std::string_view id) {
  auto path = path_for(data_root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto opened = platform::open_if_exists(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path->string()));
  DamagedLines out;
  if (!*opened) return out;
  platform::UniqueFd fd = std::move(**opened);
  LineReader reader(fd.get());
  std::string line;
  uint64_t offset = 0;
  for (;;) {
    release_if_huge(line);
    auto n = reader.read_line(line);
    if (!n) return fail(std::move(n.error()).context("read " + path->string()));
    if (*n == 0) break;
    const uint64_t at = offset;
    offset += *n;
    // The same test as take_message's: the kind from the raw bytes, then the record reader.
    auto kind = sniff_line_kind(text::trim_end(line));
    if (!kind || *kind != "message") continue;
    if (!reader.last_line_invalid() && read_message_record(text::trim(line))) continue;
    std::string_view bytes = line;
    if (bytes.ends_with('\n')) bytes.remove_suffix(1);
    out.insert_or_assign(unreadable_message_id(line, at), std::string(bytes));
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
    const bool utf8 = !reader.last_line_invalid();
    const LineAt at{entry.offset, std::nullopt};
    if (entry.is_message) {
      take_message(line, utf8, at, *path, out);
    } else {
      take_compaction(line, utf8, at, *path, out);
    }
  }
  return out;
}

}  // namespace transcripts

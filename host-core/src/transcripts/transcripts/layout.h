// The layout of a transcript: the byte offsets of its message and compaction lines, grown by
// scanning only appended bytes, and for large transcripts persisted in `<id>.jsonl.layout`
// beside it so that a new process need not scan the whole file again.
//
// Cache file (ASCII): "<stamp> <scanned_len>\n<M> <C>\n", then the M message offsets and the
// C compaction offsets, each list eight to a line (every offset followed by a blank, the eighth
// of a group by a line feed; an unfinished last group ends with a blank and a line feed).
// The stamp comes from the transcript file's identity (inode, device), not its content: a
// rewrite moves a new file into place and so invalidates the cache; appends do not.
// A cache is written only for at least 2 MiB scanned, and rewritten after 4 MiB more.
//
// Locking: none. Callers run these under the application state's lock or at start-up, so no
// writer changes the transcript meanwhile; a scan_layout without the lock (the check of every
// transcript after a start) may see a file being appended to or replaced, and its result is only
// a hint, never stored. The per-session in-memory copies live in layout_cache.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"

namespace transcripts {

struct TranscriptLayout {
  std::vector<uint64_t> messages;     // offset of each message line's first byte, file order
  std::vector<uint64_t> compactions;  // the same for compaction lines
  uint64_t scanned_len = 0;           // end of the last complete line scanned (line feed included);
                                      // an unfinished last line indexed lies beyond it

  bool operator==(const TranscriptLayout&) const = default;
};

inline constexpr uint64_t kLayoutCacheMinBytes = 2097152;
inline constexpr uint64_t kLayoutCacheRewriteBytes = 4194304;

// Whether a scan gives up where the calling thread's context does (runtime/cancel.h), for a scan
// of many files in the background that must not hold up the host's shutdown: kNever for a scan
// that a change under the state's lock relies on, which must finish once started.
enum class ScanStop { kNever, kWithContext };

// Scans from layout.scanned_len to the end of the file and returns the layout extended. A final
// line without its line feed is indexed (the whole read holds it too) but not counted in
// scanned_len, so that the next scan reads it again, with what was appended after it. Lines are
// indexed by the kind their raw bytes sniff
// as, whether they are UTF-8 or not (a damaged message line is a message position, which the
// readers answer as unreadable); nothing is logged. A missing file gives the empty layout.
// Errors: "read <path>" / "seek <path>" with the cause. With ScanStop::kWithContext, the context
// is looked at before each chunk of 64 KiB is read: a context that gave up ends the scan by
// throwing runtime::Cancelled.
Result<TranscriptLayout> scan_layout(const std::filesystem::path& path,
                                     const TranscriptLayout& layout,
                                     ScanStop stop = ScanStop::kNever);

// The current layout of the session's transcript, starting from `previous` (the empty layout
// when there is none). Trusts that the transcript only grew since `previous` was made; a shrunk
// file is scanned afresh. Without a previous layout, a valid cache file is used instead of a
// full scan. Writes the cache file as described above (its failures are ignored).
Result<TranscriptLayout> refresh_layout(const std::filesystem::path& data_root, std::string_view id,
                                        const TranscriptLayout& previous);

Result<std::filesystem::path> layout_cache_path(const std::filesystem::path& data_root,
                                                std::string_view id);

// The identity stamp of a file: inode * 0x9E3779B97F4A7C15 (wrapping) xor
// (int64(int32(low 32 bits of the device)) << 17).
uint64_t identity_stamp(const struct stat& st);

// The cached layout when the cache file is valid for the transcript as described by `st`
// (size at least 2 MiB, matching stamp, bounds, increasing offsets, spot check); else none.
// Only the spot check's I/O failures are errors.
Result<std::optional<TranscriptLayout>> load_layout_cache(const std::filesystem::path& data_root,
                                                          std::string_view id,
                                                          const struct stat& st);

// Writes the cache file (through `<id>.jsonl.layout.tmp` and a rename, not synced) when the
// layout covers at least 2 MiB and the transcript's length still equals scanned_len.
Status store_layout_cache(const std::filesystem::path& data_root, std::string_view id,
                          const TranscriptLayout& layout);

// Spot-checks a loaded layout: the first message offset must start a "message" line and the
// first compaction offset a "compaction" line.
Result<bool> offsets_look_like_a_scan(const std::filesystem::path& path,
                                      const TranscriptLayout& layout);

}  // namespace transcripts

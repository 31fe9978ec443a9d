// Damaged transcript lines: what a reader keeps of a message line it cannot read, and the one
// warning it logs for a damaged line.
//
// A line is damaged when it is not UTF-8, or when its kind is known but its record reader rejects
// it (a byte flipped on the disk, a line cut short by a crash). A damaged message line stays a
// message of its transcript: the layout counts it, the readers answer it as an
// UnreadableMessage in its place, and lookups find it by its id, so every count of a session's
// messages agrees with what its reads show. Finding it costs its own length, never a read of the
// file from its start.
//
// Thread safety: unreadable_message is pure; warn_damaged_line may be called from any thread (its
// memory of logged lines has its own mutex, held only to look one line up).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace transcripts {

// A message line that could not be read as a record, where it stands and what can still be read
// of it.
struct UnreadableMessage {
  uint64_t offset = 0;  // where its line starts in the transcript
  size_t position = 0;  // how many readable records of the same read come before it
  std::string id;       // its top-level "id", or "unreadable-" and `offset` when none can be read
  std::optional<std::string> role;        // its top-level "role", when it can be read
  std::optional<std::string> created_at;  // its top-level "createdAt", when it can be read
};

// What can be read of the damaged message line `line` (raw bytes; bytes that are not UTF-8 count
// as U+FFFD) at `offset`: the top-level strings "id", "role" and "createdAt", found by the raw walk
// of sniff.h, which needs no well-formed line. A string that does not unescape, or holds a control
// character (so it was not read whole: a zeroed sector runs through it), counts as missing: the id
// is then "unreadable-<offset>", never a fragment.
UnreadableMessage unreadable_message(std::string_view line, uint64_t offset, size_t position);

// The id unreadable_message gives the damaged message line `line` at `offset`.
std::string unreadable_message_id(std::string_view line, uint64_t offset);

// Logs the warning `what` ("skipping invalid message line", ...) for the damaged line `bytes` at
// `offset` of `path`: "<what> path=<path> line=<n> offset=<offset> error=<error>", `line=` only
// when the reader counted lines from the start of the file. Each damaged line is logged once per
// process (the same bytes at the same offset of the same path); later reads log only the debug
// line "damaged transcript line reported before", so reading a damaged session again does not
// repeat its warnings.
void warn_damaged_line(std::string_view what, const std::filesystem::path& path, uint64_t offset,
                       std::optional<uint64_t> line_number, std::string_view bytes,
                       std::string_view error);

}  // namespace transcripts

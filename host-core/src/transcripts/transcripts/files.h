// A session's transcript files: their names, the session id rule, appends (forced to the device
// before they return, or written now and forced later through a PendingAppend), in-place
// message updates and whole rewrites through a synced temporary file and an atomic rename.
//
// Files of session <id>, all in <data root>/sessions/:
//   <id>.jsonl              the transcript: header line, then message and compaction lines
//   <id>.jsonl.tmp          the next transcript during a rewrite
//   <id>.jsonl.before-rewrite  the earlier transcript while a rewrite waits for its index
//   <id>.jsonl.unreadable-lines-<UTC time>  an earlier transcript kept for lines no reader could
//                           read (replace.h)
//   <id>.jsonl.layout(.tmp) the layout cache (layout.h)
//   <id>.revisions.jsonl    revision lines (side_files.h)
//   <id>.inflight.json(.tmp) the in-flight checkpoint (side_files.h, durability.h)
//
// Locking: nothing here takes a lock or keeps state. Callers exclude two writers of one
// session (request handlers hold the application state's lock; start-up runs before serving).
// Whoever rewrites or removes a transcript drops the session's cached layout first
// (sessions::invalidate_transcript_layout); update_message does so itself before a rewrite.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/file.h"
#include "transcripts/records.h"

namespace transcripts {

// Damaged message lines by the id their readers give them (damaged_lines.h): the line's bytes as
// they stand, without the line feed.
using DamagedLines = std::map<std::string, std::string, std::less<>>;

// True when `id` is non-empty and made only of ASCII letters, digits, '-' and '_'.
bool is_valid_session_id(std::string_view id);

// <data root>/sessions/<id><suffix>, or "invalid session id: \"<id>\"" for an id outside the
// rule (quote and backslash escaped, control characters shown as escapes).
Result<std::filesystem::path> path_for(const std::filesystem::path& data_root, std::string_view id,
                                       std::string_view suffix);

// Where a line forced to the device went, so that a caller whose next step fails (the database
// row that goes with the line, say) can take it back and leave the file as it was: cut back to
// its earlier length, or removed when the append created it.
class AppendedLine {
 public:
  AppendedLine(std::filesystem::path path, std::optional<uint64_t> length_before)
      : path_(std::move(path)), length_before_(length_before) {}

  const std::filesystem::path& path() const { return path_; }
  // Cuts the file back (forced to the device) or removes the file this append created. Only
  // while no later append was made to it. Errors: "take back <path>" over the operating-system
  // error; the caller logs it and reports the failure that made it take the line back.
  Status take_back() const;

 private:
  std::filesystem::path path_;
  std::optional<uint64_t> length_before_;  // none: the append created the file
};

// Takes an appended line back when it goes out of scope without keep(): for a caller that writes
// a line and then more (the database row of the line), so that a failure, or an exception
// unwinding past it, leaves the file as it was. A failed take-back is logged
// ("append not taken back") and the line stays, as a line without its row.
class LineGuard {
 public:
  explicit LineGuard(AppendedLine line) : line_(std::move(line)) {}
  LineGuard(const LineGuard&) = delete;
  LineGuard& operator=(const LineGuard&) = delete;
  ~LineGuard();

  void keep() { line_.reset(); }

 private:
  std::optional<AppendedLine> line_;
};

// Appends `line` and a line feed in one write; a new file gets `header` first (an existing
// empty file does not); a file whose last byte is not a line feed (a line cut off by a crash)
// gets one first. Creates the missing folders. The file is forced to the device before this
// returns. The append is whole or nothing: after any failure the file is as it was (cut back to
// its earlier length; a file the append created is removed), see platform::WritableFile.
// Errors: operating-system errors without context; a failed fsync is "flush <path>".
Result<AppendedLine> append_line(const std::filesystem::path& path,
                                 std::optional<std::string_view> header, std::string_view line);

// A line written to a file but not yet forced to the device. `sync` forces the file (fsync) and
// closes it; only then does the line count as appended. Its failure is "flush <path>" under the
// context the writer gave, and takes the line back as append_line does. Dropping it unsynced
// closes the file, the bytes written but not forced. Movable, so the sync can run on another
// thread while the writer goes on.
class PendingAppend {
 public:
  PendingAppend(platform::WritableFile file, std::optional<uint64_t> length_before,
                std::string context)
      : file_(std::move(file)), length_before_(length_before), context_(std::move(context)) {}
  PendingAppend(PendingAppend&&) noexcept = default;
  PendingAppend& operator=(PendingAppend&&) noexcept = default;

  Result<AppendedLine> sync();

 private:
  platform::WritableFile file_;
  std::optional<uint64_t> length_before_;  // none: the write created the file
  std::string context_;                    // "" or e.g. "append transcript <path>"
};

// Appends one record line to the session's transcript (header first for a new file, made from
// `created_at`). Errors carry "append transcript <path>" / "append compaction <path>".
Result<AppendedLine> append_message(const std::filesystem::path& data_root, std::string_view id,
                      std::string_view created_at, const MessageRecord& record);
// append_message up to the fsync: the line is written, and the result's `sync` (whose failure
// carries the same "append transcript <path>" context) makes it durable.
Result<PendingAppend> write_message(const std::filesystem::path& data_root, std::string_view id,
                                    std::string_view created_at, const MessageRecord& record);
Result<AppendedLine> append_compaction(const std::filesystem::path& data_root,
                                       std::string_view id, std::string_view created_at,
                                       const CompactionRecord& record);

// Replaces the line(s) of the message with record.id: by appending a newer version when the
// message is the file's last line, else by rewriting the file (every line with that id
// replaced, every other line, damaged ones included, copied through as it stands, into a
// temporary file renamed over the transcript, so no second name is left). False when the
// transcript or the message does not exist (nothing written). update_message_undoable
// (replace.h) leaves the write to be kept or undone.
Result<bool> update_message(const std::filesystem::path& data_root, std::string_view id,
                            const MessageRecord& record);

// Writes the whole transcript anew: header, every message, then every compaction. For a new
// session's transcript (forks, imports, restores); a rewrite of a session's existing transcript
// goes through replace_transcript (replace.h), which can be undone and loses no unreadable line.
Status write_transcript_with_compactions(const std::filesystem::path& data_root,
                                         std::string_view id, std::string_view created_at,
                                         const std::vector<MessageRecord>& messages,
                                         const std::vector<CompactionRecord>& compactions,
                                         const DamagedLines* damaged = nullptr);

// The first half of write_transcript_with_compactions: the new transcript written to
// <id>.jsonl.tmp and forced to the device; returns that path. A message whose id `damaged`
// holds is written as that damaged line, byte for byte, in its place: a rewrite keeps the line
// as it was instead of storing the stand-in a reader answered for it. On failure the temporary
// file is removed again.
Result<std::filesystem::path> write_transcript_temporary(
    const std::filesystem::path& data_root, std::string_view id, std::string_view created_at,
    const std::vector<MessageRecord>& messages, const std::vector<CompactionRecord>& compactions,
    const DamagedLines* damaged = nullptr);

// Renames a finished temporary file over its target (atomic within a file system; the folder
// is not synced). Errors: "replace <target>" with the cause.
Status swap_into_place(const std::filesystem::path& temporary, const std::filesystem::path& target);

// Removes <id>.jsonl.tmp, .jsonl, .jsonl.before-rewrite, .revisions.jsonl, .inflight.json.tmp,
// .inflight.json and the earlier transcripts kept aside as .jsonl.unreadable-lines-* (replace.h). An
// invalid id does nothing; a missing file is fine; other failures are logged ("transcript
// cleanup failed") and the rest still removed. The layout cache is left alone (its identity
// stamp rejects it for any later file).
void remove_session_files(const std::filesystem::path& data_root, std::string_view id);

// The path with ".tmp" added to its file name (`x.jsonl` -> `x.jsonl.tmp`).
std::filesystem::path temporary_for(const std::filesystem::path& path);

}  // namespace transcripts

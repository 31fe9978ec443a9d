// Transcript writes that their caller can still take back until its own next step (the database
// transaction that goes with them) has committed, and take back without writing a byte: a full
// device, the likeliest reason that step failed, cannot stop the undo.
//
// A whole rewrite writes the new transcript to <id>.jsonl.tmp (forced to the device), gives the
// earlier transcript a second name, <id>.jsonl.before-rewrite (a hard link; a copy where the file
// system has no hard links), and only then renames the new file over <id>.jsonl. Undoing renames
// the earlier file back; keeping removes the second name. So <id>.jsonl always holds a whole
// transcript, the earlier or the new one.
//
// Lines no reader can read (not UTF-8, not a record, a kind the transcript does not hold) are
// never lost by a rewrite: a damaged message line whose stand-in the new list holds is written
// back as it stands, in its place (files.h DamagedLines); when the earlier transcript holds any
// other, keeping the rewrite keeps the earlier file whole as
// <id>.jsonl.unreadable-lines-<UTC time> (a rename of the second name, no copy), and a warning
// names it. An update of one message line copies such lines through in
// place instead (files.h), so it keeps nothing aside.
//
// A <id>.jsonl.before-rewrite that outlives its rewrite (a crash, a failed removal) is settled
// by the session layer (sessions/session_change.h), which knows whether the rewrite's index
// committed. Neither side name ends in ".jsonl", so no listing of transcripts takes them for one.
//
// Locking: none of its own; callers exclude a second writer of the session (the application
// state's lock, or start-up before serving), as for every transcript write.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "transcripts/files.h"
#include "transcripts/records.h"

namespace transcripts {

inline constexpr std::string_view kBeforeRewriteSuffix = ".jsonl.before-rewrite";
inline constexpr std::string_view kUnreadableLinesLabel = "unreadable-lines";

// One write to a transcript, kept or undone by its owner. Dropping it undecided undoes it.
class TranscriptUndo {
 public:
  // An appended line (update_message's cheap way): undone by cutting it off again.
  explicit TranscriptUndo(AppendedLine line);
  // A replaced transcript: `earlier` is the second name of the earlier file (none when there
  // was no transcript before); `unreadable` says it holds lines no reader can read.
  TranscriptUndo(std::filesystem::path target, std::optional<std::filesystem::path> earlier,
                 bool unreadable);
  TranscriptUndo(TranscriptUndo&& other) noexcept;
  TranscriptUndo& operator=(TranscriptUndo&&) = delete;
  TranscriptUndo(const TranscriptUndo&) = delete;
  TranscriptUndo& operator=(const TranscriptUndo&) = delete;
  ~TranscriptUndo();

  // The second name of the earlier transcript while it is held, else none.
  std::optional<std::filesystem::path> earlier() const;
  // Whether keeping the write keeps the earlier transcript aside (it holds lines the new one
  // does not).
  bool keeps_earlier_aside() const;

  // The write stays. The earlier file's second name is removed, or, when it holds unreadable
  // lines, renamed to <id>.jsonl.unreadable-lines-<UTC time>. False when that failed (logged):
  // the second name then stays for the session layer to settle.
  bool keep();
  // Puts the earlier transcript back: renames its second name over the transcript (removes a
  // transcript that did not exist before), or cuts an appended line off. Writes nothing.
  // Errors: "put back <path>" over the operating-system error; the second name then stays.
  Status undo();

 private:
  struct Replaced {
    std::filesystem::path target;
    std::optional<std::filesystem::path> earlier;
    bool unreadable = false;
  };
  std::variant<std::monostate, AppendedLine, Replaced> change_;
};

// update_message (files.h) with its write still to be kept or undone: `undo` is none when
// nothing was written (the message or the transcript is missing, or the line was unchanged).
struct UpdatedMessage {
  bool found = false;
  std::optional<TranscriptUndo> undo;
};
Result<UpdatedMessage> update_message_undoable(const std::filesystem::path& data_root,
                                               std::string_view id, const MessageRecord& record);

// How many lines of the transcript at `path` no transcript reader returns: not UTF-8, not a
// JSON object of a known kind, a message or compaction line its record reader rejects, or a
// revision line. Blank lines and the header do not count. A missing file holds none. Reads the
// whole file; errors: "read <path>" over the cause.
Result<size_t> count_unreadable_lines(const std::filesystem::path& path);
// Whether that count is not 0.
Result<bool> holds_unreadable_lines(const std::filesystem::path& path);

// Writes the session's whole transcript anew (header, every message, then every compaction, as
// write_transcript_with_compactions, a message that `damaged` holds as its damaged line) and
// puts it in place with the earlier one held under its second name, which must not exist (the
// session layer settles a leftover first). The earlier file is kept aside on keep() when it
// holds more unreadable lines than `damaged` carries (every entry of `damaged` must be a line of
// it, read_damaged_message_lines). Nothing is changed when this fails: the temporary file and
// the second name are removed again. Errors: as write_transcript_with_compactions; giving the
// earlier file its second name: "keep <path>" over the cause.
Result<TranscriptUndo> replace_transcript(const std::filesystem::path& data_root,
                                          std::string_view id, std::string_view created_at,
                                          const std::vector<MessageRecord>& messages,
                                          const std::vector<CompactionRecord>& compactions,
                                          const DamagedLines* damaged = nullptr);

// Renames the finished temporary file `tmp` over `target` with the earlier target held under
// its second name (`unreadable`: see TranscriptUndo). On failure nothing is changed and `tmp` is
// removed. Shared by replace_transcript and update_message's rewrite.
Result<TranscriptUndo> put_in_place(const std::filesystem::path& tmp,
                                    const std::filesystem::path& target, bool unreadable);

// The second name of `target` (<id>.jsonl -> <id>.jsonl.before-rewrite).
std::filesystem::path before_rewrite_path(const std::filesystem::path& target);

// A leftover second name `earlier` of `target` settled: `committed` (the rewrite's index
// committed) keeps the rewrite as keep() does; otherwise the earlier file is put back as
// undo() does. Errors as undo() and keep(): a failure leaves the second name.
Status settle_leftover(const std::filesystem::path& target, const std::filesystem::path& earlier,
                       bool committed);

}  // namespace transcripts

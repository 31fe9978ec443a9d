// Reading transcripts: whole, or a window of message positions found through a layout.
//
// Lines that are not valid records never fail a read: they are skipped with one warning each
// ("skipping unparseable transcript line", "skipping invalid message line", "skipping invalid
// compaction line", "skipping unreadable line" for a line that is not UTF-8 and has no kind),
// logged once per process for each damaged line (damaged_lines.h). A damaged message line (one
// that sniffs as "message" but is not UTF-8 or is rejected by the record reader) is still a
// message of the transcript: the read answers it in `unreadable`, in its place, so the read holds
// every message line the layout counts. A damaged line costs its own length; nothing is read
// twice.
//
// Locking: none; callers hold the application state's lock or run at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "transcripts/damaged_lines.h"
#include "transcripts/files.h"
#include "transcripts/layout.h"
#include "transcripts/records.h"

namespace transcripts {

struct TranscriptRead {
  std::vector<MessageRecord> messages;        // file order
  std::vector<CompactionRecord> compactions;  // file order
  // Damaged message lines, file order; each one's `position` says how many of `messages` stand
  // before it. Writers that rebuild a transcript from `messages` must keep these lines
  // themselves.
  std::vector<UnreadableMessage> unreadable;
};

// The whole transcript. A missing transcript reads as empty; other open failures are
// "read <path>".
Result<TranscriptRead> read_transcript_window(const std::filesystem::path& data_root,
                                              std::string_view id);
Result<std::vector<MessageRecord>> read_transcript(const std::filesystem::path& data_root,
                                                   std::string_view id);
Result<std::vector<CompactionRecord>> read_compactions(const std::filesystem::path& data_root,
                                                       std::string_view id);

// Every damaged message line of the transcript (the lines a read answers in `unreadable`), by
// the id the readers give it, as its bytes stand (files.h DamagedLines); of two with one id, the
// later. Logs nothing. A missing transcript holds none; other failures are "read <path>".
Result<DamagedLines> read_damaged_message_lines(const std::filesystem::path& data_root,
                                                std::string_view id);

// Message positions [start, start + count) of `layout` (to the end without a count), with the
// compaction lines that belong to the window: the last one before its first message and every
// one between its first and last message (all of them without a count). Only those lines are
// read, in file order. `layout` must describe the file as it is (sessions::session_layout).
Result<TranscriptRead> read_transcript_window_with_layout(const std::filesystem::path& data_root,
                                                          std::string_view id,
                                                          const TranscriptLayout& layout,
                                                          uint64_t start,
                                                          std::optional<uint64_t> count);

}  // namespace transcripts

// Cheap transcript lookups: one record, not the conversation. They read only the lines that
// matter (by layout offsets, newest first), filter by kind word and, when the searched id is
// written verbatim, by a raw substring test, and parse candidates with light records that take
// only the keys the question needs. A full MessageRecord is parsed only for an answer.
//
// Locking: none; callers hold the application state's lock (or run at start-up) and pass a
// layout that describes the file as it is (sessions::session_layout).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "transcripts/layout.h"
#include "transcripts/records.h"

namespace transcripts {

// The position (index into layout.messages) of the newest line with this message id; none when
// no message line has it. A damaged message line counts with the id the readers give it
// (transcripts::unreadable_message_id). A missing transcript is an error (the operating-system
// error).
Result<std::optional<uint64_t>> find_message_position(const std::filesystem::path& data_root,
                                                      std::string_view id,
                                                      const TranscriptLayout& layout,
                                                      std::string_view message_id);

// Whether any readable message line carries this id (compactions, other kinds and damaged lines
// never match). A missing transcript answers false.
Result<bool> transcript_contains_id(const std::filesystem::path& data_root, std::string_view id,
                                    std::string_view message_id);

// The newest tool message (role "tool") one of whose blocks has this `callId`, read in full.
// `offsets` are the layout's message offsets.
Result<std::optional<MessageRecord>> read_tool_call(const std::filesystem::path& data_root,
                                                    std::string_view id,
                                                    const std::vector<uint64_t>& offsets,
                                                    std::string_view tool_call_id);

// Ids of the sessions that have a transcript, sorted by bytes.
Result<std::vector<std::string>> list_transcript_sessions(const std::filesystem::path& data_root);

}  // namespace transcripts

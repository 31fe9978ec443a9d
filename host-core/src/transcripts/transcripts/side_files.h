// A session's side files: the in-flight checkpoint `<id>.inflight.json` (the latest state of a
// reply still being streamed) and the revisions file `<id>.revisions.jsonl` (revision and
// live-marker lines, appended only; the last line for a (root, index) pair counts).
//
// write_inflight owes the checkpoint to the current request (durability.h): inside a request it
// reaches the disk after the handler and before the response; outside one it is written at
// once. read_inflight reads the disk, so it does not see a checkpoint the same request still
// owes. Removal and revision appends act at once; revision appends are forced to the device.
//
// Locking: none; callers hold the application state's lock or run at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "transcripts/files.h"
#include "transcripts/records.h"

namespace transcripts {

// The record found by read_revision: a revision, or a live marker (which has no turns).
struct RevisionPayload {
  std::variant<RevisionRecord, LiveRevisionRecord> record;

  bool is_live() const { return std::holds_alternative<LiveRevisionRecord>(record); }
  const std::map<std::string, std::string>& turns() const;
};

// Creates the sessions folder and owes the checkpoint for <id>.inflight.json.
Status write_inflight(const std::filesystem::path& data_root, std::string_view id,
                      const InflightRecord& record);

// The checkpoint on disk: none when missing, when its JSON is rejected (warning "skipping invalid
// inflight checkpoint") or when its schema is not 1. Unreadable: "read <path>".
Result<std::optional<InflightRecord>> read_inflight(const std::filesystem::path& data_root,
                                                    std::string_view id);

// Removes the checkpoint file now (missing is fine; else "remove <path>"). Every checkpoint of
// this path owed before the removal, by this request or another, is skipped when it commits
// (durability::remove_checkpoint), so a late owed write cannot revive a removed checkpoint.
Status remove_inflight(const std::filesystem::path& data_root, std::string_view id);

// Session ids that have an in-flight file, sorted by bytes.
Result<std::vector<std::string>> list_inflight_sessions(const std::filesystem::path& data_root);

// Append a revision / live-marker line ("append revisions <path>" on failure), whole or not at
// all; the result takes it back when the caller's next step fails (files.h, AppendedLine).
Result<AppendedLine> append_revision(const std::filesystem::path& data_root, std::string_view id,
                                     const RevisionRecord& record);
Result<AppendedLine> append_live_revision(const std::filesystem::path& data_root,
                                          std::string_view id, const LiveRevisionRecord& record);

// The newest readable line for (root user id, index): a light key scan of every line first,
// then a full read of the matching lines only, newest first. A last line without its line feed
// is never used.
Result<std::optional<RevisionPayload>> read_revision(const std::filesystem::path& data_root,
                                                     std::string_view id,
                                                     std::string_view root_user_id,
                                                     int64_t revision_index);

}  // namespace transcripts

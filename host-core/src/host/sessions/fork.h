// Forking: a new session (the child) that starts as a copy of another (the parent), whole or up
// to and including one message.
//
// The child gets the messages as the parent's reads show them: a damaged message line is copied to
// the child byte for byte, in its place (no stand-in is ever stored as a message), and keeps the id
// its readers give it; it gets no index row. The child gets new ids for every message, compaction
// and tool call (one old tool-call id maps to one new id wherever it occurs), its own copies of the
// pasted files its messages refer to (fork_files.h), its own row (the parent's project, model,
// mode, thinking level and permission mode) and its own index. Revision markers are not copied and
// reviewed tool calls become irreversible in the child, since the child has no revisions and no
// review snapshots.
//
// While the parent has a running turn, a fork needs a through message that is a settled
// assistant reply (not an error, status "complete" when it has one) indexed before any message
// of the running turn; otherwise the answer is Running. The parent is never changed and its
// running turn is neither waited for nor stopped.
//
// A fork completes or leaves nothing: a failure after the transcript is written removes the
// child's transcript files, the row step runs in one transaction, and the pasted copies are
// removed unless the fork completed.
//
// Failures: those of fork_files.h, "session not found: <parent>" (code SESSION_NOT_FOUND; the
// parent row went between the read and the insert), storage and transcript errors.
//
// Thread safety: runs under the application state lock on the one connection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"
#include "sessions/outcome.h"
#include "sessions/records.h"
#include "transcripts/records.h"

namespace sessions {

inline constexpr size_t kMaxForkTitleChars = 100;

// Forked (the child's detail), NotFound, or Busy (the session is running at the fork point).
using ForkOutcome = std::variant<SessionDetail, NotFound, Busy>;

using IdMap = std::map<std::string, std::string, std::less<>>;

struct ClonedRecords {
  std::vector<transcripts::MessageRecord> records;
  IdMap message_ids;
  IdMap tool_call_ids;
};

// `unreadable_kept`, when given, is set to how many damaged message lines of the parent went to
// the child as they stood, in their places (the child's reads show them as the parent's do).
Result<ForkOutcome> fork_session_through(
    db::model::Database& db, std::string_view parent_id, const std::optional<std::string>& title,
    const std::optional<std::string>& through_message_id, int64_t* unreadable_kept = nullptr);

// The records with new ids (deduplicated first).
ClonedRecords clone_records_for_fork(std::vector<transcripts::MessageRecord> records);

// The compaction with a new id and mapped references; none when its through message is not
// among the copied messages.
std::optional<transcripts::CompactionRecord> clone_compaction_for_fork(
    transcripts::CompactionRecord compaction, const IdMap& message_ids, const IdMap& tool_call_ids);

// Replaces every string anywhere in the value that is a key of the map.
void remap_value_strings(json::Value& value, const IdMap& map);

}  // namespace sessions

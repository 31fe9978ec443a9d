// Truncation: cutting a session's transcript at a message so the agent can answer again from
// there (an edited prompt, a regenerated reply).
//
// Positions (`truncate_before`) and ids (`from_message_id`) are those of the session's reads: a
// damaged message line counts in its place, under its stand-in's id (read_window.h). The damaged
// lines before the cut stay in the new transcript as they stood; those after it are stored in no
// revision, and the earlier transcript, which holds them, is kept aside whole (rewrite.h).
//
// The cut messages are first stored as a revision of the first user message among them (the
// root's active or shown revision is refreshed, else a new inactive revision is saved), so the
// user can switch back; the session's running turn is aborted (no notification, no in-flight
// recovery) since its output would land in a transcript that no longer exists; then the
// transcript is replaced by the messages before the cut (rewrite.h) and the in-flight checkpoint
// removed (a failure there is ignored). A message received from another session cannot be cut.
//
// Failures: "NOT_FOUND: session not found", "NOT_FOUND: truncateFromMessageId is not in this
// session", "INVALID_PARAMS: fromMessageId or truncateBefore required", "INVALID_PARAMS:
// truncateBefore must be non-negative", "PERMISSION_DENIED: session messages cannot be edited or
// regenerated" (none of these changes anything); storage and transcript failures of the later
// steps, after which the aborted turn stays (the turn's output had nowhere to go), but nothing
// else: the revision, the new transcript and its index are one change (session_change.h).
//
// Thread safety: runs under the application state lock on the one connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"

namespace sessions {

struct TruncateRevisionMeta {
  std::string root_user_id;     // "rootUserId"
  int64_t revision_count = 0;   // "revisionCount"
  int64_t active_revision = 0;  // "activeRevision"

  bool operator==(const TruncateRevisionMeta&) const = default;
};

struct TruncateFromResult {
  bool ok = true;
  int64_t kept_count = 0;                        // "keptCount"
  int64_t discarded_count = 0;                   // "discardedCount"
  std::optional<std::string> aborted_turn_id;    // "abortedTurnId", null when none
  std::optional<TruncateRevisionMeta> revision;  // null when none was stored
};

json::Value to_json(const TruncateRevisionMeta& m);
json::Value to_json(const TruncateFromResult& r);

// `from_message_id` decides when given and not blank (it is trimmed); else `truncate_before`
// (counts above the number of messages cut nothing).
Result<TruncateFromResult> truncate_from(db::model::Database& db, std::string_view session_id,
                                         const std::optional<std::string>& from_message_id,
                                         std::optional<int64_t> truncate_before);

}  // namespace sessions

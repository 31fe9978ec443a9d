// Collaboration turns: claiming a queued message for the receiving session's turn, settling it
// from the way that turn ended, and recording once the completion owed to its sender. (The
// restart recovery, `recover`, runs inside Database::open: db/collaboration_settlement.h.)
//
// Claim: the turn row and the message's move to running are one transaction, so a refused claim
// leaves no turn and the message queued. Settle: a completed turn gives the message its last
// assistant reply (first 12,000 characters) as result; error gives failed, aborted cancelled,
// each with the turn's error code; a running turn settles nothing. The update and the callback
// are one transaction. Callback: a message that asked for notification (and is not itself a
// completion) gets at most one completion message back to its sender, keyed "completion:" + its
// id, whose content is the compact JSON {error, messageId, result, sessionId, status, turnId}
// (nulls written).
//
// Failures: "NOT_FOUND: session message", "PERMISSION_DENIED: message belongs to another
// session", "CONFLICT: session message already claimed or settled", the ceiling refusals
// (permissions.h), the texts of sessions::begin_turn ("AGENT_BUSY", ...), "NOT_FOUND: settled
// message", storage errors.
//
// Thread safety: runs under the application state lock on the one connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/collaboration_messages.h"
#include "db/collaboration_settlement.h"
#include "db/model.h"
#include "error.h"

namespace session_collaboration::settlement {

inline constexpr size_t kResultChars = 12000;

// Claims the queued message for a new turn of the session and returns the turn id.
Result<std::string> begin_turn(db::model::Database& db, std::string_view session_id,
                               std::string_view message_id,
                               const std::optional<std::string>& provider_id,
                               const std::optional<std::string>& model_id);

// Settles the message the turn claimed and returns the completion recorded for it; none when the
// turn claimed nothing, is still running, or no completion is owed. Overwrites whatever status
// the message had.
Result<std::optional<repository::Message>> settle_turn(db::model::Database& db,
                                                       std::string_view turn_id);

// The completion owed for a settled message, recorded now or found from before; none when the
// message did not ask for one, is a completion, or its sender was deleted. Runs on the caller's
// connection (inside the caller's transaction, if any).
Result<std::optional<repository::Message>> callback(db::model::Database& db,
                                                    const repository::Message& message);

}  // namespace session_collaboration::settlement

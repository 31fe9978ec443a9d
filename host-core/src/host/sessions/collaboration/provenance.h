// Where a session's user input came from, when another session delivered it.
//
// A collaboration message claimed by a turn (its delivery) becomes that turn's user input, and
// the transcript records the delivery's provenance object under the message's `sessionMessage`.
// The desktop supplies messages, so a `sessionMessage` it sends is never taken on trust:
// `prepare_append` writes the provenance itself for a genuine delivery and refuses any other
// claim of it; `validate_replacement` refuses a rewrite of the message list that alters
// existing provenance or invents new provenance.
//
// Failures (and nothing is changed by a refused call):
//   "PERMISSION_DENIED: session message provenance requires its owning turn"
//   "PERMISSION_DENIED: steering input does not target its delivery session"
//   "PERMISSION_DENIED: transcript input does not match its session delivery"
//   "PERMISSION_DENIED: session message provenance is immutable"
//   "PERMISSION_DENIED: cannot forge a session message during transcript rewrite"
// and the storage and transcript texts unchanged.
//
// Thread safety: read-only; runs under the application state lock held by the appending or
// replacing request, so the delivery read cannot change before the write.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/records.h"

namespace session_collaboration::provenance {

// The message to append in place of `message`: the same, except that a user message of a turn
// that claimed a delivery (no parentToolCallId) gets the delivery's provenance object (replacing
// whatever it carried) when it is the delivery's input: same target session, content equal byte
// for byte, no attachments. A steering input of the delivery's own session is stored without
// provenance. Any other message that carries `sessionMessage` is refused. The delivery's status
// is not looked at.
Result<sessions::UiMessage> prepare_append(db::model::Database& db, std::string_view session_id,
                                           const sessions::UiMessage& message,
                                           const std::optional<std::string>& turn_id);

// Checks a replacement list against the transcript: a message whose id has provenance there
// must keep its role, content and provenance (equal as JSON values, member order aside); a
// message whose id has none there may not bring any. Messages the list leaves out are not
// examined; an empty list passes.
Status validate_replacement(db::model::Database& db, std::string_view session_id,
                            const std::vector<sessions::UiMessage>& replacement);

}  // namespace session_collaboration::provenance

// Turns: one run of the agent inside a session, one row of `turns`.
//
// At most one turn of a session is running; the conditional insert checks it and the unique
// partial index idx_turns_one_running_session guards it should two connections ever race, so a
// second begin fails "AGENT_BUSY" either way. Ending a turn moves it out of running once
// (status, error code and end time are written by that call only), stores its final usage,
// writes the terminal-turn notification in the same transaction, and afterwards settles the
// session's in-flight checkpoint. Ending a turn does not touch collaboration messages.
//
// Failures: "AGENT_BUSY", "session not found: <id>" (code SESSION_NOT_FOUND), the JSON parser's
// text for a stored usage document that does not parse (nothing written), storage errors (the end
// transaction rolls back), and failures of the checkpoint settlement after the commit (the turn has
// then ended).
//
// Thread safety: runs under the application state lock on the one connection.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "db/notifications.h"
#include "error.h"
#include "sessions/records.h"

namespace sessions {

struct EndTurnResult {
  std::optional<UiMessage> recovered;                       // "recovered"
  std::optional<notifications::Notification> notification;  // "notification"
  bool ok = false;  // this call moved the turn out of running
};

// Opens a running turn and returns its id (UUID v4).
Result<std::string> begin_turn(db::model::Database& db, std::string_view session_id,
                               const std::optional<std::string>& provider_id,
                               const std::optional<std::string>& model_id);

// Ends the turn. `status` other than "error", "aborted" or "completed" counts as "completed".
// `usage`, when given (a JSON null too), is merged into the stored document
// (usage_accounting.h); its inputTokens and outputTokens (JSON integers only) become the token
// columns. An unknown turn is no failure: ok false, no notification, no recovery. A turn that
// already ended keeps its status; a given usage is still stored when the merged document has
// `operations`. The notification is written only when this call ended the turn, the flag asks
// for it and the status is "completed" or "error". After the commit: with `recover_inflight`
// the session's checkpoint is recovered (force); else, unless the status is "aborted", a
// checkpoint whose reply the index holds as final is removed.
Result<EndTurnResult> end_turn_settling(db::model::Database& db, std::string_view turn_id,
                                        std::string_view status,
                                        const std::optional<std::string>& error_code,
                                        const std::optional<nlohmann::json>& usage,
                                        bool create_notification, bool recover_inflight);

// Whether the session has a running turn.
Result<bool> session_has_running_turn(db::model::Database& db, std::string_view session_id);

// Ends the session's running turn as "aborted" with "TURN_ABORTED" (no notification, no
// recovery) and returns its id; none when nothing runs.
Result<std::optional<std::string>> abort_running_turn(db::model::Database& db,
                                                      std::string_view session_id);

// Message id -> turn id for the given messages that have an index row naming a turn (each row
// serves at most one message of the list).
Result<std::map<std::string, std::string>> owning_turns_for(db::model::Database& db,
                                                            std::string_view session_id,
                                                            const std::vector<UiMessage>& messages);

}  // namespace sessions

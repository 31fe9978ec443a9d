// Changing a session's settings after creation: its mode, provider, model, thinking level and
// permission mode (configure), and its project (move).
//
// Both answer with the session's fresh summary, read back after the change with
// session_summary (the row as it now stands; the messages of the session play no part in a
// summary, so the transcript is not read). Neither holds a transaction across its steps.
//
// Thread safety: runs under the application state lock, so the gate's test and the move's
// running-turn test are not raced by another request of this host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/model.h"
#include "error.h"
#include "sessions/outcome.h"
#include "transcripts/session_summary.h"

namespace sessions {

// Sets the mode (exactly "agent", "plan", "goal" or "chat", normalised, else "mode must be plan
// or agent") and each given value (validated with the vocabulary texts), after the plan gate
// (sessions/plans/approval.h) allowed it ("PLAN_CONFIGURATION_BLOCKED"). Values not given stay; the
// mode is always written. NotFound when there is no such session (or it cannot be read back).
using ConfigureOutcome = std::variant<SessionSummary, NotFound>;
Result<ConfigureOutcome> configure_session_with_thinking(
    db::model::Database& db, std::string_view session_id, std::string_view mode,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
    const std::optional<std::string>& thinking_level,
    const std::optional<std::string>& permission_mode);

// Moved (the summary), NotFound, or Busy (a turn of the session is running).
using MoveOutcome = std::variant<SessionSummary, NotFound, Busy>;

// Attaches the session to the project of `project_path` (trimmed; the project row is found or
// created without touching its last_opened_at), or detaches it when none is given. Failures:
// "project path required" (blank), "project path must not be blank", storage errors. A project
// row created here stays even when the session update fails.
Result<MoveOutcome> move_session_project(db::model::Database& db, std::string_view session_id,
                                         const std::optional<std::string>& project_path);

}  // namespace sessions

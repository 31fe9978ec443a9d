#include "sessions/configure.h"

#include "db/projects.h"
#include "db/sessions.h"
#include "sessions/rows.h"
#include "sessions/turns.h"
#include "sessions/vocabulary.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "sessions/plans/approval.h"

namespace sessions {

Result<ConfigureOutcome> configure_session_with_thinking(
    db::model::Database& db, std::string_view session_id, std::string_view mode,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
    const std::optional<std::string>& thinking_level,
    const std::optional<std::string>& permission_mode) {
  if (mode != "agent" && mode != "plan" && mode != "goal" && mode != "chat") {
    return fail_text("mode must be plan or agent");
  }
  const std::string normalized = normalize_mode(mode);
  if (thinking_level) {
    TRY(validate_thinking_level(*thinking_level));
  }
  if (permission_mode) {
    TRY(validate_permission_mode(*permission_mode));
  }
  if (auto s = plans::approval::gate_session_configure(db, session_id, normalized, provider_id,
                                                       model_id, thinking_level, permission_mode);
      !s) {
    return fail(std::move(s.error()));
  }
  auto changed = db::sessions::configure(db.conn, session_id, normalized, provider_id, model_id,
                                         thinking_level, permission_mode, db::now_ms());
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed) return ConfigureOutcome(NotFound{});
  auto summary = session_summary(db, session_id);
  if (!summary) return fail(std::move(summary.error()));
  if (!*summary) return ConfigureOutcome(NotFound{});
  return ConfigureOutcome(std::move(**summary));
}

Result<MoveOutcome> move_session_project(db::model::Database& db, std::string_view session_id,
                                         const std::optional<std::string>& project_path) {
  auto before = session_summary(db, session_id);
  if (!before) return fail(std::move(before.error()));
  if (!*before) return MoveOutcome(NotFound{});
  auto busy = session_has_running_turn(db, session_id);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy) return MoveOutcome(Busy{});

  std::optional<int64_t> project_id;
  if (project_path) {
    std::string_view trimmed = text::trim(*project_path);
    if (trimmed.empty()) return fail_text("project path required");
    auto project = db::repositories::upsert_project_row(db.conn, trimmed, false);
    if (!project) return fail(std::move(project.error()));
    if (!*project) return fail_text("project path must not be blank");
    project_id = **project;
  }
  if (auto s = db::sessions::set_project(db.conn, session_id, project_id, db::now_ms()); !s)
    return fail(std::move(s.error()));
  auto after = session_summary(db, session_id);
  if (!after) return fail(std::move(after.error()));
  if (!*after) return MoveOutcome(NotFound{});
  return MoveOutcome(std::move(**after));
}

}  // namespace sessions

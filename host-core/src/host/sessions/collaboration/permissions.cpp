#include "sessions/collaboration/permissions.h"

#include <nlohmann/json.hpp>

#include "sessions/rows.h"
#include "sessions/vocabulary.h"

namespace session_collaboration::permissions {

int rank(std::string_view mode) {
  if (mode == "auto") return 2;
  if (mode == "accept-edits") return 1;
  return 0;
}

Result<std::string> effective_mode(db::model::Database& db, std::string_view session_id) {
  auto own = sessions::session_permission_mode(db, session_id);
  if (!own) return fail(std::move(own.error()));
  if (!*own) return fail("NOT_FOUND", "session " + std::string(session_id));
  if (**own != "inherit") return std::move(**own);
  auto settings = db.read_app_settings();
  if (!settings) return fail(std::move(settings.error()));
  if (*settings && (*settings)->is_object()) {
    auto it = (*settings)->find("defaultPermissionMode");
    if (it != (*settings)->end() && it->is_string()) {
      const auto& mode = it->get_ref<const std::string&>();
      if (sessions::is_valid_permission_mode(mode) && mode != "inherit") return mode;
    }
  }
  return std::string("ask");
}

Status check_target(db::model::Database& db, std::string_view target_session_id,
                    std::string_view ceiling) {
  auto mode = effective_mode(db, target_session_id);
  if (!mode) return fail(std::move(mode.error()));
  if (rank(*mode) > rank(ceiling)) {
    return fail("PERMISSION_DENIED",
                "target permission mode exceeds the sending session's authorization");
  }
  auto session_mode = sessions::session_mode(db, target_session_id);
  if (!session_mode) return fail(std::move(session_mode.error()));
  if (!*session_mode || **session_mode != "agent") {
    return fail("PERMISSION_DENIED", "session communication requires Agent mode");
  }
  return {};
}

}  // namespace session_collaboration::permissions

#include "turn/permission_mode.h"

#include "sessions/rows.h"
#include "sessions/vocabulary.h"

namespace permissions {

namespace {

bool is_concrete_mode(std::string_view mode) {
  return mode != "inherit" && sessions::is_valid_permission_mode(mode);
}

}  // namespace

std::string effective_permission_mode(std::optional<std::string_view> session_mode,
                                      const std::optional<nlohmann::json>& settings,
                                      std::optional<std::string_view> scope) {
  if (scope && is_concrete_mode(*scope)) return std::string(*scope);
  if (session_mode && *session_mode != "inherit") return std::string(*session_mode);
  if (settings && settings->is_object()) {
    auto it = settings->find("defaultPermissionMode");
    if (it != settings->end() && it->is_string()) {
      const auto& mode = it->get_ref<const std::string&>();
      if (is_concrete_mode(mode)) return mode;
    }
  }
  return "ask";
}

Result<std::optional<std::string>> effective_permission_mode(db::model::Database& db,
                                                             std::string_view session_id,
                                                             std::optional<std::string_view> scope,
                                                             const nlohmann::json* settings) {
  auto own = sessions::session_permission_mode(db, session_id);
  if (!own) return fail(std::move(own.error()));
  if (!*own) return std::optional<std::string>{};
  std::optional<nlohmann::json> stored;
  if (**own == "inherit" && !(scope && is_concrete_mode(*scope))) {
    if (settings != nullptr) {
      stored = *settings;
    } else {
      auto read = db.read_app_settings();
      if (!read) return fail(std::move(read.error()));
      stored = std::move(*read);
    }
  }
  return std::optional<std::string>(effective_permission_mode(**own, stored, scope));
}

}  // namespace permissions

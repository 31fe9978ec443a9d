// The settings steps that need the database: media-binding pruning and the shell gate.
#include "app/settings.h"
#include "providers/repository.h"
#include "sessions/plans/approval.h"

namespace rpc {

using nlohmann::json;

Result<bool> prune_unresolvable_media_bindings(db::model::Database& db, json& settings) {
  if (!settings.is_object()) return false;
  auto media = settings.find("media");
  if (media == settings.end() || !media->is_object()) return false;
  bool changed = false;
  for (const char* kind : {"image", "video"}) {
    auto selection = media->find(kind);
    if (selection == media->end() || !selection->is_object()) continue;
    for (const char* slot : {"model", "fallback"}) {
      auto binding = selection->find(slot);
      if (binding == selection->end() || binding->is_null()) continue;
      bool resolvable = false;
      if (binding->is_object()) {
        auto provider = binding->find("providerId");
        if (provider != binding->end() && provider->is_string()) {
          auto exists = providers::repository::provider_exists(
              db, provider->get_ref<const std::string&>());
          if (!exists) return fail(std::move(exists.error()));
          resolvable = *exists;
        }
      }
      if (!resolvable) {
        *binding = nullptr;
        changed = true;
      }
    }
  }
  return changed;
}

std::optional<JsonRpcError> gate_default_command_shell_setting(db::model::Database& db) {
  if (auto expired = plans::approval::expire_pending_approvals(db); !expired)
    return rpc_err(1000, expired.error().message, "INTERNAL");
  auto busy = db.conn.query_i64(
      "SELECT EXISTS( SELECT 1 FROM turns WHERE status = 'running' ) OR EXISTS( SELECT 1 FROM "
      "plan_approvals WHERE status = 'pending' ) OR EXISTS( SELECT 1 FROM plan_approvals WHERE "
      "execution_state IN ('queued', 'running') )");
  if (!busy) return rpc_err(1000, busy.error().message, "INTERNAL");
  if (*busy)
    return rpc_err(1008, "defaultCommandShell can only change while all sessions are idle",
                   "PLAN_CONFIGURATION_BLOCKED");
  return std::nullopt;
}

}  // namespace rpc

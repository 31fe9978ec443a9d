// Checks and rewrites of stored data that the migrations carry out: session modes, the app
// settings object and the scheduled tasks' configuration.

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/migrations.h"
#include "json/reader.h"
#include "json/writer.h"
#include "timestamps.h"

namespace db::migrations {
namespace {

using Json = nlohmann::json;

bool is_known_shell_id(std::string_view id) {
  return id == "cmd" || id == "bash" || id == "git-bash" || id == "windows-pwsh" ||
         id == "windows-powershell";
}

std::string compact(const Json& v) { return json::to_compact(v); }

}  // namespace

Status validate_session_modes(Connection& conn) {
  auto st = conn.prepare(
      "SELECT id, mode FROM sessions WHERE mode NOT IN ('agent', 'plan', 'goal') LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return {};
  return fail_text(
      fmt::format("session '{}' has invalid mode '{}'; expected 'agent', 'plan' or 'goal'",
                  st->column_text(0), st->column_text(1)));
}

Status migrate_and_validate_top_level_mode(Json& value, std::string_view key,
                                           std::string_view label) {
  if (!value.is_object()) return fail_text(fmt::format("{} must be an object", label));
  auto it = value.find(std::string(key));
  if (it == value.end()) return {};
  if (!it->is_string()) {
    return fail_text(fmt::format("{}.{} must be the string 'agent', 'plan' or 'goal'", label, key));
  }
  const std::string& mode = it->get_ref<const std::string&>();
  if (mode == "chat") {
    *it = "plan";
    return {};
  }
  if (mode == "agent" || mode == "plan" || mode == "goal") return {};
  return fail_text(fmt::format("{}.{} has invalid mode '{}'; expected 'agent', 'plan' or 'goal'",
                               label, key, mode));
}

Status migrate_app_settings(Connection& conn, const std::vector<std::string>& shell_choice_ids) {
  std::string text;
  {
    auto st = conn.prepare("SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'");
    if (!st) return fail(std::move(st.error()));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto t = st->get_text(0);
    if (!t) return fail(std::move(t.error()));
    text = std::move(*t);
  }
  auto parsed = json::parse(text);
  if (!parsed) {
    return fail(
        std::move(parsed.error()).context("app settings JSON is malformed during migration"));
  }
  if (!parsed->is_object())
    return fail_text("app settings JSON must be an object during migration");

  Json copy = *parsed;
  copy.erase("planApprovalPermissionMode");
  if (auto s = migrate_and_validate_top_level_mode(copy, "defaultMode", "app settings"); !s)
    return s;
  if (auto it = copy.find("defaultCommandShell"); it != copy.end()) {
    if (!it->is_string()) return fail_text("app settings defaultCommandShell must be a string");
    const std::string& id = it->get_ref<const std::string&>();
    if (!is_known_shell_id(id)) {
      return fail_text(
          fmt::format("app settings defaultCommandShell has unknown shell ID '{}'", id));
    }
    if (std::find(shell_choice_ids.begin(), shell_choice_ids.end(), id) == shell_choice_ids.end()) {
      return fail_text(
          fmt::format("app settings defaultCommandShell '{}' is unavailable on this platform", id));
    }
  }
  if (copy == *parsed) return {};
  auto n = conn.execute(
      "UPDATE kv SET value_json = ?1, updated_at = ?2 WHERE ns = 'app' AND key = 'app'",
      compact(copy), db::now_ms());
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status normalize_scheduled_config_modes(Connection& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = conn.prepare("SELECT id, config_json FROM scheduled_tasks");
    if (!st) return fail(std::move(st.error()));
    for (;;) {
      ASSIGN_OR_RETURN(bool more, st->step());
      if (!more) break;
      db::RowReader r(*st);
      std::string id = r.text(0);
      std::string config = r.text(1);
      TRY(r.status());
      rows.emplace_back(std::move(id), std::move(config));
    }
  }
  for (const auto& [id, config] : rows) {
    auto parsed = json::parse(config);
    if (!parsed) {
      return fail(std::move(parsed.error())
                      .context(fmt::format("scheduled task '{}' config_json is malformed", id)));
    }
    if (!parsed->is_object()) {
      return fail_text(fmt::format("scheduled task '{}' config_json must be an object", id));
    }
    Json copy = *parsed;
    if (auto s = migrate_and_validate_top_level_mode(
            copy, "mode", fmt::format("scheduled task '{}' config_json", id));
        !s) {
      return s;
    }
    if (copy == *parsed) continue;
    auto n =
        conn.execute("UPDATE scheduled_tasks SET config_json = ?1, updated_at = ?2 WHERE id = ?3",
                     compact(copy), db::now_ms(), id);
    if (!n) return fail(std::move(n.error()));
  }
  return {};
}

}  // namespace db::migrations

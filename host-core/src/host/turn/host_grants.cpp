#include "turn/host_grants.h"

#include <fmt/core.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "db/projects.h"

namespace permissions {

std::string host_port_key(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

std::vector<std::string> strings_of(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const nlohmann::json& v : value) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> project_allowed_hosts(db::model::Database& db,
                                                       std::string_view project_path) {
  auto key = db::repositories::canonical_project_path(project_path);
  if (!key) return std::vector<std::string>{};
  auto text = db.kv_get_text(kProjectAllowedHostsNs, *key);
  if (!text) {
    if (text.error().code == db::model::kUnreadableValue) return std::vector<std::string>{};
    return fail(std::move(text.error()));
  }
  if (!*text) return std::vector<std::string>{};
  return strings_of(nlohmann::json::parse(**text, nullptr, false));
}

Status add_project_allowed_host(db::model::Database& db, std::string_view project_path,
                                std::string_view pattern) {
  auto key = db::repositories::canonical_project_path(project_path);
  if (!key) return fail_text("project path must not be blank");
  auto list = project_allowed_hosts(db, project_path);
  if (!list) return fail(std::move(list.error()));
  if (std::find(list->begin(), list->end(), pattern) != list->end()) return {};
  list->emplace_back(pattern);
  // Forced at once: the grant is stored while a command waits on it, outside any request's end.
  if (auto s = db.kv_set(kProjectAllowedHostsNs, *key, nlohmann::json(*list)); !s) return s;
  return db.force_log();
}

}  // namespace permissions

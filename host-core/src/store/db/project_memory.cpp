// Project memory: entry normalisation and rendering, the stored value's shapes and the stored
// memory of a folder (namespace "projectMemory").
#include "db/project_memory.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "db/project_common.h"
#include "db/projects.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace db::model {

void to_json(nlohmann::json& j, const ProjectMemoryEntryRecord& r) {
  j = nlohmann::json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["content"] = r.content;
}

void to_json(nlohmann::json& j, const ProjectMemoryRecord& r) {
  j = nlohmann::json::object();
  j["content"] = r.content;
  if (r.entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& e : *r.entries) list.push_back(e);
    j["entries"] = std::move(list);
  }
  j["updatedAt"] = r.updated_at;
}

}  // namespace db::model

namespace db::repositories {

using model::ProjectMemoryEntryRecord;
using model::ProjectMemoryRecord;

namespace {

// The member as text when it is a JSON string, else "".
std::string_view text_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

Result<std::vector<ProjectMemoryEntryRecord>> normalize_project_memory_entries(
    const nlohmann::json& value) {
  if (!value.is_array()) return fail_text("project memory entries must be an array");
  std::vector<ProjectMemoryEntryRecord> out;
  for (const auto& item : value) {
    std::string_view id;
    if (item.is_object()) {
      auto it = item.find("id");
      if (it != item.end() && it->is_string()) id = text::trim(it->get_ref<const std::string&>());
    }
    if (id.empty()) return fail_text("project memory entry id required");
    std::string_view content = text::trim(text_member(item, "content"));
    if (content.empty()) continue;
    out.push_back({std::string(id), std::string(text::trim(text_member(item, "title"))),
                   std::string(content)});
  }
  return out;
}

std::string render_project_memory_entries(const std::vector<ProjectMemoryEntryRecord>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "\n\n";
    if (!entries[i].title.empty()) {
      out += "## ";
      out += entries[i].title;
      out += "\n\n";
    }
    out += entries[i].content;
  }
  return out;
}

ProjectMemoryRecord project_memory_from_value(const nlohmann::json& value) {
  ProjectMemoryRecord r;
  if (!value.is_object()) return r;
  r.content = std::string(text_member(value, "content"));
  if (auto it = value.find("updatedAt"); it != value.end()) {
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        r.updated_at = static_cast<int64_t>(u);
      }
    } else if (it->is_number_integer()) {
      r.updated_at = it->get<int64_t>();
    }
  }
  if (auto it = value.find("entries"); it != value.end() && it->is_array()) {
    std::vector<ProjectMemoryEntryRecord> entries;
    bool complete = true;
    for (const auto& e : *it) {
      auto id = e.is_object() ? e.find("id") : e.end();
      auto title = e.is_object() ? e.find("title") : e.end();
      auto content = e.is_object() ? e.find("content") : e.end();
      if (!e.is_object() || id == e.end() || !id->is_string() || title == e.end() ||
          !title->is_string() || content == e.end() || !content->is_string()) {
        complete = false;
        break;
      }
      entries.push_back(
          {id->get<std::string>(), title->get<std::string>(), content->get<std::string>()});
    }
    if (complete) r.entries = std::move(entries);
  }
  return r;
}

nlohmann::json project_memory_entries_value(const std::string& content,
                                            const std::vector<ProjectMemoryEntryRecord>& entries,
                                            int64_t updated_at) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) list.push_back(e);
  return nlohmann::json{{"content", content},
                        {"entries", std::move(list)},
                        {"format", kEntriesFormat},
                        {"updatedAt", updated_at}};
}

using db::project_detail::canonical_or_blank_error;
using db::project_detail::kBlankPath;
using db::project_detail::kMemoryTooLarge;
using model::Database;

Result<ProjectMemoryRecord> get_project_memory(Database& db, std::string_view path) {
  auto canonical = canonical_or_blank_error(path);
  if (!canonical) return fail(std::move(canonical.error()));
  auto value = db.kv_get(kProjectMemoryNs, *canonical);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return ProjectMemoryRecord{};
  return project_memory_from_value(**value);
}

Result<ProjectMemoryRecord> set_project_memory(Database& db, std::string_view path,
                                               std::string_view content) {
  auto canonical = canonical_or_blank_error(path);
  if (!canonical) return fail(std::move(canonical.error()));
  if (content.size() > kProjectMemoryMaxBytes) {
    return fail_text(std::string(kMemoryTooLarge));
  }
  auto id = upsert_project_row(db.conn, *canonical, false);
  if (!id) return fail(std::move(id.error()));
  if (!*id) return fail_text(std::string(kBlankPath));
  const int64_t now = db::now_ms();
  nlohmann::json stored{{"content", content}, {"updatedAt", now}};
  if (auto s = db.kv_set(kProjectMemoryNs, *canonical, stored); !s) {
    return fail(std::move(s.error()));
  }
  return ProjectMemoryRecord{std::string(content), std::nullopt, now};
}

Result<ProjectMemoryRecord> set_project_memory_entries(Database& db, std::string_view path,
                                                       const nlohmann::json& entries) {
  auto canonical = canonical_or_blank_error(path);
  if (!canonical) return fail(std::move(canonical.error()));
  auto normal = normalize_project_memory_entries(entries);
  if (!normal) return fail(std::move(normal.error()));
  std::string content = render_project_memory_entries(*normal);
  if (content.size() > kProjectMemoryMaxBytes) {
    return fail_text(std::string(kMemoryTooLarge));
  }
  auto id = upsert_project_row(db.conn, *canonical, false);
  if (!id) return fail(std::move(id.error()));
  if (!*id) return fail_text(std::string(kBlankPath));
  const int64_t now = db::now_ms();
  auto stored = project_memory_entries_value(content, *normal, now);
  if (auto s = db.kv_set(kProjectMemoryNs, *canonical, stored); !s) {
    return fail(std::move(s.error()));
  }
  return ProjectMemoryRecord{std::move(content), std::move(*normal), now};
}

Status delete_project_memory(Database& db, std::string_view path) {
  auto canonical = canonical_or_blank_error(path);
  if (!canonical) return fail(std::move(canonical.error()));
  return db.kv_delete(kProjectMemoryNs, *canonical);
}

}  // namespace db::repositories

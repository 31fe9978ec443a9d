// Project memory: the text the agent keeps per project folder.
//
// It lives in the key-value table under namespace "projectMemory", keyed by the canonical path
// (db/projects.h): either free text ({content, updatedAt}) or a list of titled entries rendered
// into one text ({content, entries, format "entries-v1", updatedAt}). The text is capped at
// 32768 bytes; a longer one is refused, never cut. Writing memory creates the folder's project
// row when it has none.
//
// Failures are plain texts ("project path must not be blank", "project memory exceeds 32768
// bytes", "project memory entries must be an array", "project memory entry id required");
// SQLite and key-value failures pass through unchanged.
//
// Thread safety: the value helpers are pure. Everything that takes a `Database` runs on the
// host's single connection and must be called while holding the application state's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace db::model {

struct ProjectMemoryEntryRecord {
  std::string id;
  std::string title;
  std::string content;

  friend bool operator==(const ProjectMemoryEntryRecord&,
                         const ProjectMemoryEntryRecord&) = default;
};

struct ProjectMemoryRecord {
  std::string content;
  // Absent for free-text memory (and for a stored list that does not read); the JSON form then
  // has no "entries" key at all.
  std::optional<std::vector<ProjectMemoryEntryRecord>> entries;
  int64_t updated_at = 0;  // 0 when nothing is stored

  friend bool operator==(const ProjectMemoryRecord&, const ProjectMemoryRecord&) = default;
};

// JSON forms with camelCase keys (written sorted by the generic value model):
//   entry:   content, id, title
//   memory:  content, entries (only when present), updatedAt
void to_json(nlohmann::json& j, const ProjectMemoryEntryRecord& r);
void to_json(nlohmann::json& j, const ProjectMemoryRecord& r);

}  // namespace db::model

namespace db::repositories {

// Key-value namespace of project memory (key: canonical project path).
inline constexpr std::string_view kProjectMemoryNs = "projectMemory";
// Value of "format" in a stored entry list.
inline constexpr std::string_view kEntriesFormat = "entries-v1";
// Upper bound, in bytes of UTF-8, of a stored memory text.
inline constexpr size_t kProjectMemoryMaxBytes = 32768;

// Validates an entries value from outside: it must be an array ("project memory entries must be
// an array"); each element needs a text `id` that is not blank once trimmed ("project memory
// entry id required", failing the whole call); `title` and `content` are its text members or ""
// and are trimmed; an element whose trimmed content is empty is dropped. Input order is kept and
// duplicate ids are allowed.
Result<std::vector<model::ProjectMemoryEntryRecord>> normalize_project_memory_entries(
    const nlohmann::json& value);

// "## title\n\ncontent" per entry ("content" alone for an empty title), joined by "\n\n".
std::string render_project_memory_entries(
    const std::vector<model::ProjectMemoryEntryRecord>& entries);

// Reads a stored memory value leniently: `content` when it is text (else ""), `updatedAt` when
// it is an integer within the signed 64-bit range (else 0), `entries` only when it is an array
// whose every element is an object with text `id`, `title` and `content` (taken untrimmed).
// A value of the wrong shape is no error; it simply reads as defaults.
model::ProjectMemoryRecord project_memory_from_value(const nlohmann::json& value);

// The stored form of an entry list: {content, entries, format "entries-v1", updatedAt}.
nlohmann::json project_memory_entries_value(
    const std::string& content, const std::vector<model::ProjectMemoryEntryRecord>& entries,
    int64_t updated_at);

// ---- The stored memory of a folder (path made canonical first).

// What is stored; an empty record (updated_at 0) when nothing is.
Result<model::ProjectMemoryRecord> get_project_memory(model::Database& db, std::string_view path);
// Stores free text (updatedAt now) and returns it.
Result<model::ProjectMemoryRecord> set_project_memory(model::Database& db, std::string_view path,
                                                      std::string_view content);
// Stores a normalised entry list with its rendered text and returns it.
Result<model::ProjectMemoryRecord> set_project_memory_entries(model::Database& db,
                                                              std::string_view path,
                                                              const nlohmann::json& entries);
// Removes what is stored; nothing stored is no error.
Status delete_project_memory(model::Database& db, std::string_view path);

}  // namespace db::repositories

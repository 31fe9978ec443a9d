// Projects and project memory: the canonical form of a project folder, the `projects` rows and
// the memory text the agent keeps per project.
//
// Canonical project path. Every row, key and comparison that refers to a project folder uses
// `canonical_project_path`: the file system's canonical form of the text exactly as given
// (symbolic links resolved, "." and ".." removed, relative paths made absolute) when that text
// names an existing path, else the text itself; then made valid UTF-8 (U+FFFD for bad bytes) and
// normalised by `normalize_project_path` (trimmed, "\" turned into "/", the "//?/" prefix of an
// extended-length drive path dropped, trailing slashes removed except the root's and a drive
// root's). A path that does not exist is still accepted in normalised form; only a blank text
// has no canonical form.
//
// Project memory lives in the key-value table under namespace "projectMemory", keyed by the
// canonical path: either free text ({content, updatedAt}) or a list of titled entries rendered
// into one text ({content, entries, format "entries-v1", updatedAt}). The text is capped at
// 32768 bytes; a longer one is refused, never cut.
//
// Failures are plain texts ("project path must not be blank", "project memory exceeds 32768
// bytes", "project memory entries must be an array", "project memory entry id required");
// SQLite and key-value failures pass through unchanged. The `Database` operations on projects
// and project memory are declared in db/model.h and defined in db/repositories.cpp and
// db/project_memory.cpp.
//
// Thread safety: the path functions are pure apart from asking the file system and may be called
// from any thread. Everything that takes a connection or a `Database` runs on the host's single
// connection and must be called while holding the application state's lock; none opens a
// transaction of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace db::model {

// One `projects` row. Times are milliseconds since the Unix epoch, also in JSON.
struct ProjectRecord {
  int64_t id = 0;
  std::string path;
  std::string name;
  bool pinned = false;
  int64_t created_at = 0;
  int64_t last_opened_at = 0;

  friend bool operator==(const ProjectRecord&, const ProjectRecord&) = default;
};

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
//   project: createdAt, id, lastOpenedAt, name, path, pinned
//   entry:   content, id, title
//   memory:  content, entries (only when present), updatedAt
void to_json(nlohmann::json& j, const ProjectRecord& r);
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

// The normal form of a path text, without asking the file system: White_Space trimmed at both
// ends, "\" replaced by "/", "//?/X:/..." shortened to "X:/...", then trailing "/" stripped one
// at a time while more than one character remains and the character before it is not ":". None
// for a blank text.
std::optional<std::string> normalize_project_path(std::string_view path);

// The canonical form described at the top of this file; none only for a blank text.
std::optional<std::string> canonical_project_path(std::string_view path);

// The path's last component; "workspace" when it has none (the root, "", a path ending in ".."),
// or when that component is not valid UTF-8.
std::string project_display_name(std::string_view path);

// Creates the project row of the canonical form of `path` (name from `project_display_name`,
// both times now) or, for an existing row, moves its last-opened time to now when `touch` is set
// and otherwise leaves it alone. One statement, so atomic. None (and no SQL) for a blank path.
Result<std::optional<int64_t>> upsert_project_row(db::Connection& conn, std::string_view path,
                                                  bool touch);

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

}  // namespace db::repositories

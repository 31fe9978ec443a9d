// Projects: the canonical form of a project folder and the `projects` rows.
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
// Project memory, kept per folder in the key-value table, is in db/project_memory.h.
//
// Failures are plain texts ("project path must not be blank"); SQLite failures pass through
// unchanged.
//
// Thread safety: the path functions are pure apart from asking the file system and may be called
// from any thread. Everything that takes a connection or a `Database` runs on the host's single
// connection and must be called while holding the application state's lock; none opens a
// transaction of its own.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/model.h"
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

// JSON form with camelCase keys (written sorted by the generic value model): createdAt, id,
// lastOpenedAt, name, path, pinned.
void to_json(nlohmann::json& j, const ProjectRecord& r);

}  // namespace db::model

namespace db::repositories {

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

// ---- The `projects` rows. Every path argument is made canonical first; a blank one fails
// with "project path must not be blank".

// The row with this id, or none.
Result<std::optional<model::ProjectRecord>> get_project(model::Database& db, int64_t id);
// The path of the row with this id, or none.
Result<std::optional<std::string>> project_path(model::Database& db, int64_t id);
// Every row: pinned first, then most recently opened, then by name ignoring ASCII case.
Result<std::vector<model::ProjectRecord>> list_projects(model::Database& db);
// The project id of the folder, creating its row when missing; `touch` moves last_opened_at.
Result<int64_t> ensure_project(model::Database& db, std::string_view path, bool touch);
// True when a row was deleted.
Result<bool> delete_project(model::Database& db, std::string_view path);
// The ids of the sessions (deleted ones included) attached to the folder's row.
Result<std::vector<std::string>> project_session_ids(model::Database& db, std::string_view path);

}  // namespace db::repositories

// Canonical project paths and the `projects` rows.
#include "db/projects.h"

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "db/project_common.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace db::model {

void to_json(nlohmann::json& j, const ProjectRecord& r) {
  j = nlohmann::json::object();
  j["id"] = r.id;
  j["path"] = r.path;
  j["name"] = r.name;
  j["pinned"] = r.pinned;
  j["createdAt"] = r.created_at;
  j["lastOpenedAt"] = r.last_opened_at;
}

}  // namespace db::model

namespace db::repositories {

namespace {

// realpath(3) of the text exactly as given; none when it does not resolve. A text holding a NUL
// byte names nothing on disk.
std::optional<std::string> resolve_on_disk(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string p(path);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

std::optional<std::string> normalize_project_path(std::string_view path) {
  std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return std::nullopt;
  std::string s(trimmed);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  // "\\?\C:\x" became "//?/C:/x": an extended-length drive path loses its prefix.
  if (s.size() >= 7 && s.starts_with("//?/") && s[5] == ':' && s[6] == '/') s.erase(0, 4);
  // The root "/" and a drive root "C:/" keep their slash.
  while (s.size() > 1 && s.back() == '/' && s[s.size() - 2] != ':') s.pop_back();
  return s;
}

std::optional<std::string> canonical_project_path(std::string_view path) {
  std::optional<std::string> resolved = resolve_on_disk(path);
  std::string_view chosen = resolved ? std::string_view(*resolved) : path;
  return normalize_project_path(text::to_utf8_lossy(chosen));
}

std::string project_display_name(std::string_view path) {
  // The last component the way the file system sees it: empty components (repeated or trailing
  // slashes) and "." are not components; ".." is one but names no folder of its own.
  std::string_view last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (!part.empty() && part != ".") last = part;
    pos = next + 1;
  }
  if (last.empty() || last == ".." || !text::is_valid_utf8(last)) return "workspace";
  return std::string(last);
}

Result<std::optional<int64_t>> upsert_project_row(db::Connection& conn, std::string_view path,
                                                  bool touch) {
  std::optional<std::string> canonical = canonical_project_path(path);
  if (!canonical) return std::optional<int64_t>();
  const std::string name = project_display_name(*canonical);
  const int64_t now = db::now_ms();
  auto st = conn.prepare_cached(
      "INSERT INTO projects (path, name, created_at, last_opened_at) "
      "VALUES (?1, ?2, ?3, ?3) "
      "ON CONFLICT(path) DO UPDATE SET "
      "last_opened_at = CASE WHEN ?4 THEN excluded.last_opened_at "
      "ELSE projects.last_opened_at END "
      "RETURNING id");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(*canonical, name, now, touch));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail_text("Query returned no rows");
  auto id = st->get_i64(0);
  if (!id) return fail(std::move(id.error()));
  // Step to the end so the upsert is complete before the statement goes back to the cache.
  TRY(st->step());
  return std::optional<int64_t>(*id);
}

using db::project_detail::canonical_or_blank_error;
using db::project_detail::kBlankPath;
using model::Database;
using model::ProjectRecord;

namespace {

Result<ProjectRecord> read_project_row(const db::Statement& st) {
  db::RowReader row(st);
  ProjectRecord r{.id = row.i64("id"),
                  .path = row.text("path"),
                  .name = row.text("name"),
                  .pinned = row.boolean("pinned"),
                  .created_at = row.i64("created_at"),
                  .last_opened_at = row.i64("last_opened_at")};
  TRY(row.status());
  return r;
}

}  // namespace

Result<std::optional<ProjectRecord>> get_project(Database& db, int64_t id) {
  auto st = db.conn.prepare_cached(
      "SELECT id, path, name, pinned, created_at, last_opened_at FROM projects WHERE id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<ProjectRecord>();
  auto r = read_project_row(*st);
  if (!r) return fail(std::move(r.error()));
  return std::optional<ProjectRecord>(std::move(*r));
}

Result<std::optional<std::string>> project_path(Database& db, int64_t id) {
  auto st = db.conn.prepare_cached("SELECT path FROM projects WHERE id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto path = st->get_text(0);
  if (!path) return fail(std::move(path.error()));
  return std::optional<std::string>(std::move(*path));
}

Result<std::vector<ProjectRecord>> list_projects(Database& db) {
  auto st = db.conn.prepare_cached(
      "SELECT id, path, name, pinned, created_at, last_opened_at FROM projects "
      "ORDER BY pinned DESC, last_opened_at DESC, name COLLATE NOCASE");
  if (!st) return fail(std::move(st.error()));
  std::vector<ProjectRecord> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto r = read_project_row(*st);
    if (!r) return fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Result<int64_t> ensure_project(Database& db, std::string_view path, bool touch) {
  auto id = upsert_project_row(db.conn, path, touch);
  if (!id) return fail(std::move(id.error()));
  if (!*id) return fail_text(std::string(kBlankPath));
  return **id;
}

Result<bool> delete_project(Database& db, std::string_view path) {
  auto canonical = canonical_or_blank_error(path);
  if (!canonical) return fail(std::move(canonical.error()));
  auto n = db.conn.execute_cached("DELETE FROM projects WHERE path = ?1", *canonical);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<std::vector<std::string>> project_session_ids(Database& db, std::string_view path) {
  auto canonical = canonical_or_blank_error(path);
  if (!canonical) return fail(std::move(canonical.error()));
  auto st = db.conn.prepare_cached(
      "SELECT s.id FROM sessions s JOIN projects p ON p.id = s.project_id WHERE p.path = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(*canonical));
  return st->texts();
}

}  // namespace db::repositories

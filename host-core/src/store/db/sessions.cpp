#include "db/sessions.h"

#include <algorithm>
#include <string>

namespace db::sessions {
namespace {

constexpr std::string_view kSummarySelect =
    "SELECT s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode, "
    "s.thinking_level, s.permission_mode, s.updated_at, s.created_at, "
    "EXISTS (SELECT 1 FROM task_runs r WHERE r.session_id = s.id) AS scheduled_run "
    "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id "
    "WHERE s.deleted_at IS NULL";

const std::string& list_sql() {
  // Sessions of the same instant go in the order they were added (rowid), so that pages
  // neither repeat nor skip them. That is the order of idx_sessions_updated itself, whose
  // entries end with the rowid: the walk needs no sort, and the whole list comes out as it
  // always did.
  static const std::string sql = std::string(kSummarySelect) +
                                 " ORDER BY s.updated_at DESC, s.rowid ASC LIMIT ?2 OFFSET ?1";
  return sql;
}

const std::string& one_sql() {
  static const std::string sql = std::string(kSummarySelect) + " AND s.id = ?1";
  return sql;
}

// One optional text column of the row with this id.
Result<std::optional<std::string>> text_column(db::Connection& conn, std::string_view sql,
                                               std::string_view id) {
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  auto v = stmt->get_text(0);
  if (!v) return fail(std::move(v.error()));
  return std::optional<std::string>(std::move(*v));
}

}  // namespace

Status insert(db::Connection& conn, const NewSessionRow& r) {
  auto n = conn.execute_cached(
      "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, "
      "permission_mode, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)",
      r.id, r.title, r.project_id, r.provider_id, r.model_id, r.mode, r.thinking_level,
      r.permission_mode, r.now);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status for_each_summary_row(db::Connection& conn, int64_t offset, std::optional<int64_t> limit,
                            const std::function<Status(const db::Statement&)>& visit) {
  auto stmt = conn.prepare_cached(list_sql());
  if (!stmt) return fail(std::move(stmt.error()));
  // A negative LIMIT is SQLite's "no limit".
  TRY(stmt->bind_all(std::max<int64_t>(offset, 0), limit ? std::max<int64_t>(*limit, 0) : -1));
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    if (auto s = visit(*stmt); !s) return s;
  }
}

Result<bool> summary_row(db::Connection& conn, std::string_view id,
                         const std::function<Status(const db::Statement&)>& visit) {
  auto stmt = conn.prepare_cached(one_sql());
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  TRY(visit(*stmt));
  return true;
}

Result<bool> set_title(db::Connection& conn, std::string_view id, std::string_view title) {
  auto n = conn.execute_cached("UPDATE sessions SET title = ?1 WHERE id = ?2", title, id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<bool> set_derived_title(db::Connection& conn, std::string_view id,
                               std::string_view expected, std::string_view title,
                               int64_t source_mid, std::string_view source_text) {
  // The first message as messages::first_user_text finds it, asked in the same statement, so
  // that nothing can change it between the look and the write.
  auto n = conn.execute_cached(
      "UPDATE sessions SET title = ?1 WHERE id = ?2 AND title = ?3 AND EXISTS ("
      "SELECT 1 FROM (SELECT mid, text FROM messages WHERE session_id = ?2 AND role = 'user' "
      "AND text IS NOT NULL ORDER BY seq ASC LIMIT 1) AS first "
      "WHERE first.mid = ?4 AND first.text = ?5)",
      title, id, expected, source_mid, source_text);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<bool> remove(db::Connection& conn, std::string_view id) {
  auto n = conn.execute_cached("DELETE FROM sessions WHERE id = ?1", id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<int64_t> count_all(db::Connection& conn) {
  return conn.query_i64("SELECT COUNT(*) FROM sessions");
}

Result<std::optional<std::string>> mode(db::Connection& conn, std::string_view id) {
  return text_column(conn, "SELECT mode FROM sessions WHERE id = ?1", id);
}

Result<std::optional<std::string>> permission_mode(db::Connection& conn, std::string_view id) {
  return text_column(conn, "SELECT permission_mode FROM sessions WHERE id = ?1", id);
}

Result<std::optional<int64_t>> created_at(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare_cached("SELECT created_at FROM sessions WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<int64_t>();
  auto v = stmt->get_i64(0);
  if (!v) return fail(std::move(v.error()));
  return std::optional<int64_t>(*v);
}

Result<std::optional<int64_t>> take_next_seq(db::Connection& conn, std::string_view id,
                                             int64_t now) {
  auto stmt = conn.prepare_cached(
      "UPDATE sessions SET last_seq = last_seq + 1, updated_at = ?2 WHERE id = ?1 "
      "RETURNING last_seq");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind_all(id, now));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<int64_t>();
  auto seq = stmt->get_i64(0);
  if (!seq) return fail(std::move(seq.error()));
  // Step to the end so the update is complete before the statement goes back to the cache.
  auto done = stmt->step();
  if (!done) return fail(std::move(done.error()));
  return std::optional<int64_t>(*seq);
}

Status insert_recovered(db::Connection& conn, std::string_view id, std::string_view title,
                        int64_t last_seq, int64_t created_at, int64_t updated_at) {
  auto n = conn.execute_cached(
      "INSERT INTO sessions (id, title, last_seq, thinking_level, permission_mode, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, title, last_seq, "off", "inherit", created_at, updated_at);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<bool> set_last_seq(db::Connection& conn, std::string_view id, int64_t last_seq,
                          int64_t now) {
  auto n = conn.execute_cached("UPDATE sessions SET last_seq = ?1, updated_at = ?2 WHERE id = ?3",
                               last_seq, now, id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<std::optional<Configuration>> configuration(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(
      "SELECT mode, provider_id, model_id, thinking_level, permission_mode FROM sessions "
      "WHERE id = ?1");
  if (!stmt) return fail(std::move(stmt.error()));
  TRY(stmt->bind(1, id));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Configuration>();
  db::RowReader r(*stmt);
  Configuration c{.mode = r.text(0),
                  .provider_id = r.opt_text(1),
                  .model_id = r.opt_text(2),
                  .thinking_level = r.text(3),
                  .permission_mode = r.text(4)};
  TRY(r.status());
  return std::optional<Configuration>(std::move(c));
}

Result<bool> configure(db::Connection& conn, std::string_view id, std::string_view mode,
                       const std::optional<std::string>& provider_id,
                       const std::optional<std::string>& model_id,
                       const std::optional<std::string>& thinking_level,
                       const std::optional<std::string>& permission_mode, int64_t now) {
  auto n = conn.execute(
      "UPDATE sessions SET mode = ?2, provider_id = COALESCE(?3, provider_id), "
      "model_id = COALESCE(?4, model_id), thinking_level = COALESCE(?5, thinking_level), "
      "permission_mode = COALESCE(?6, permission_mode), updated_at = ?7 WHERE id = ?1",
      id, mode, provider_id, model_id, thinking_level, permission_mode, now);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<bool> set_project(db::Connection& conn, std::string_view id,
                         std::optional<int64_t> project_id, int64_t now) {
  auto n = conn.execute("UPDATE sessions SET project_id = ?1, updated_at = ?2 WHERE id = ?3",
                        project_id, now, id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<std::optional<std::string>> live_title(db::Connection& conn, std::string_view id) {
  return text_column(conn, "SELECT title FROM sessions WHERE id=?1 AND deleted_at IS NULL", id);
}

Result<bool> insert_fork(db::Connection& conn, std::string_view child_id, std::string_view title,
                         int64_t last_seq, int64_t now, std::string_view parent_id) {
  auto n = conn.execute(
      "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, "
      "permission_mode, source, pinned, last_seq, created_at, updated_at) "
      "SELECT ?1, ?2, project_id, provider_id, model_id, mode, thinking_level, permission_mode, "
      "NULL, 0, ?3, ?4, ?4 FROM sessions WHERE id = ?5",
      child_id, title, last_seq, now, parent_id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<int64_t> count_with_id(db::Connection& conn, std::string_view id) {
  return conn.query_i64("SELECT COUNT(*) FROM sessions WHERE id = ?1", id);
}

Result<std::vector<std::string>> all_ids(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT id FROM sessions ORDER BY id");
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->texts();
}

Result<std::vector<std::string>> ids_with_messages(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id FROM sessions WHERE last_seq > 0 AND deleted_at IS NULL ORDER BY id");
  if (!stmt) return fail(std::move(stmt.error()));
  return stmt->texts();
}

Status insert_imported(db::Connection& conn, const ImportedRow& r) {
  auto n = conn.execute_cached(
      "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, "
      "source, last_seq, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      r.id, r.title, r.project_id, r.provider_id, r.model_id, r.mode, r.thinking_level, r.source,
      r.last_seq, r.created_at, r.updated_at);
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace db::sessions

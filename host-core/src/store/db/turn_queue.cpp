#include "db/turn_queue.h"

#include "db/statement.h"

namespace db::turn_queue {
namespace {

constexpr std::string_view kBase =
    "SELECT id, session_id, principal, idempotency_key, input_hash, content, attachments_json, "
    "permission_mode, position, created_at, session_message_id, priority, user_message_id, "
    "voice_origin_json FROM turn_queue";

std::string base(std::string_view rest) { return std::string(kBase) + std::string(rest); }

Result<Row> read_row(const db::Statement& st) {
  db::RowReader r(st);
  Row row{.id = r.text(0),
          .session_id = r.text(1),
          .principal = r.text(2),
          .idempotency_key = r.opt_text(3),
          .input_hash = r.text(4),
          .content = r.text(5),
          .attachments_json = r.opt_text(6),
          .permission_mode = r.text(7),
          .position = r.i64(8),
          .created_at = r.i64(9),
          .session_message_id = r.opt_text(10),
          .priority = r.opt_i64(11),
          .user_message_id = r.opt_text(12),
          .voice_origin_json = r.opt_text(13)};
  TRY(r.status());
  return row;
}

Result<std::optional<Row>> one_row(db::Statement& st) {
  auto more = st.step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return std::optional<Row>();
  auto row = read_row(st);
  if (!row) return fail(std::move(row.error()));
  return std::optional<Row>(std::move(*row));
}

}  // namespace

Result<std::optional<Row>> find_idempotent(db::Connection& conn, std::string_view session_id,
                                           std::string_view principal,
                                           std::string_view idempotency_key) {
  auto st = conn.prepare_cached(
      base(" WHERE session_id = ?1 AND principal = ?2 AND idempotency_key = ?3"));
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind_all(session_id, principal, idempotency_key); !b)
    return fail(std::move(b.error()));
  return one_row(*st);
}

Result<std::optional<Row>> find(db::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(base(" WHERE id = ?1"));
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, id));
  return one_row(*st);
}

Result<Fill> fill(db::Connection& conn, std::string_view session_id) {
  auto st = conn.prepare_cached(
      "SELECT COUNT(*), COALESCE(MAX(position), 0) FROM turn_queue WHERE session_id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, session_id));
  auto more = st->step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return fail_text("Query returned no rows");
  db::RowReader r(*st);
  Fill f{.count = r.i64(0), .max_position = r.i64(1)};
  TRY(r.status());
  return f;
}

Status insert(db::Connection& conn, const Row& row) {
  auto n = conn.execute_cached(
      "INSERT INTO turn_queue (id, session_id, principal, idempotency_key, input_hash, content, "
      "attachments_json, permission_mode, position, created_at, session_message_id, "
      "user_message_id, voice_origin_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
      "?12, ?13)",
      row.id, row.session_id, row.principal, row.idempotency_key, row.input_hash, row.content,
      row.attachments_json, row.permission_mode, row.position, row.created_at,
      row.session_message_id, row.user_message_id, row.voice_origin_json);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<Row>> list(db::Connection& conn, const std::optional<std::string>& session_id) {
  auto st = session_id
                ? conn.prepare_cached(
                      base(" WHERE session_id = ?1 ORDER BY (priority IS NULL) ASC, priority ASC, "
                           "position ASC"))
                : conn.prepare_cached(
                      base(" ORDER BY session_id ASC, (priority IS NULL) ASC, priority ASC, "
                           "position ASC"));
  if (!st) return fail(std::move(st.error()));
  if (session_id) {
    TRY(st->bind(1, *session_id));
  }
  std::vector<Row> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return rows;
    auto row = read_row(*st);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

Result<bool> remove(db::Connection& conn, std::string_view id) {
  auto n = conn.execute_cached("DELETE FROM turn_queue WHERE id = ?1", id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Result<std::optional<Neighbour>> neighbour(db::Connection& conn, std::string_view session_id,
                                           int64_t position, bool down) {
  auto st = conn.prepare_cached(
      down ? "SELECT id, position FROM turn_queue WHERE session_id = ?1 AND priority IS NULL AND "
             "position > ?2 ORDER BY position ASC LIMIT 1"
           : "SELECT id, position FROM turn_queue WHERE session_id = ?1 AND priority IS NULL AND "
             "position < ?2 ORDER BY position DESC LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id, position));
  auto more = st->step();
  if (!more) return fail(std::move(more.error()));
  if (!*more) return std::optional<Neighbour>();
  db::RowReader r(*st);
  Neighbour n{.id = r.text(0), .position = r.i64(1)};
  TRY(r.status());
  return std::optional<Neighbour>(std::move(n));
}

Status set_position(db::Connection& conn, std::string_view id, int64_t position) {
  auto n = conn.execute_cached("UPDATE turn_queue SET position = ?1 WHERE id = ?2", position, id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status set_priority(db::Connection& conn, std::string_view id, int64_t priority) {
  auto n = conn.execute_cached("UPDATE turn_queue SET priority = ?1 WHERE id = ?2", priority, id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<int64_t> next_priority(db::Connection& conn, std::string_view session_id) {
  return conn.query_i64(
      "SELECT COALESCE(MAX(priority), 0) + 1 FROM turn_queue WHERE session_id = ?1", session_id);
}

}  // namespace db::turn_queue

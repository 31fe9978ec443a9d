#include "db/revisions.h"

namespace db::revisions {
Result<int64_t> next_index(db::Connection& conn, std::string_view session_id,
                           std::string_view root_user_id) {
  return conn.query_i64(
      "SELECT COALESCE(MAX(revision_index), 0) + 1\n"
      "             FROM message_revisions\n"
      "             WHERE session_id = ?1 AND root_user_id = ?2",
      session_id, root_user_id);
}

Result<std::optional<Row>> find(db::Connection& conn, std::string_view session_id,
                                std::string_view root_user_id, int64_t revision_index) {
  auto st = conn.prepare(
      "SELECT is_active, created_at, message_count FROM message_revisions\n"
      "             WHERE session_id = ?1 AND root_user_id = ?2 AND revision_index = ?3");
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind_all(session_id, root_user_id, revision_index); !b)
    return fail(std::move(b.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::optional<Row>();
  db::RowReader r(*st);
  Row out;
  out.revision_index = revision_index;
  out.is_active = r.boolean(0);
  out.created_at = r.i64(1);
  out.message_count = r.i64(2);
  TRY(r.status());
  return std::optional<Row>(out);
}

Result<std::vector<Row>> list(db::Connection& conn, std::string_view session_id,
                              std::string_view root_user_id) {
  auto st = conn.prepare_cached(
      "SELECT revision_index, is_active, created_at, message_count\n"
      "         FROM message_revisions\n"
      "         WHERE session_id = ?1 AND root_user_id = ?2\n"
      "         ORDER BY revision_index ASC");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id, root_user_id));
  std::vector<Row> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    db::RowReader r(*st);
    Row v;
    v.revision_index = r.i64(0);
    v.is_active = r.boolean(1);
    v.created_at = r.i64(2);
    v.message_count = r.i64(3);
    TRY(r.status());
    out.push_back(v);
  }
}

Result<int64_t> count(db::Connection& conn, std::string_view session_id,
                      std::string_view root_user_id) {
  return conn.query_i64(
      "SELECT COUNT(*) FROM message_revisions\n"
      "         WHERE session_id = ?1 AND root_user_id = ?2",
      session_id, root_user_id);
}

Result<int64_t> count_index(db::Connection& conn, std::string_view session_id,
                            std::string_view root_user_id, int64_t revision_index) {
  return conn.query_i64(
      "SELECT COUNT(*) FROM message_revisions\n"
      "             WHERE session_id = ?1 AND root_user_id = ?2 AND revision_index = ?3",
      session_id, root_user_id, revision_index);
}

Result<std::vector<std::string>> roots(db::Connection& conn, std::string_view session_id) {
  auto st = conn.prepare_cached(
      "SELECT DISTINCT root_user_id FROM message_revisions WHERE session_id = ?1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, session_id));
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto v = st->get_text(0);
    if (!v) return fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
}

Status clear_active(db::Connection& conn, std::string_view session_id,
                    std::string_view root_user_id) {
  auto n = conn.execute_cached(
      "UPDATE message_revisions\n"
      "             SET is_active = 0\n"
      "             WHERE session_id = ?1 AND root_user_id = ?2",
      session_id, root_user_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status mark_only_active(db::Connection& conn, std::string_view session_id,
                        std::string_view root_user_id, int64_t revision_index) {
  auto n = conn.execute_cached(
      "UPDATE message_revisions\n"
      "         SET is_active = CASE WHEN revision_index = ?3 THEN 1 ELSE 0 END\n"
      "         WHERE session_id = ?1 AND root_user_id = ?2",
      session_id, root_user_id, revision_index);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status insert(db::Connection& conn, const NewRow& r) {
  auto n = conn.execute_cached(
      "INSERT INTO message_revisions (\n"
      "                id, session_id, root_user_id, revision_index, is_active, message_count, "
      "created_at\n"
      "             ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      r.id, r.session_id, r.root_user_id, r.revision_index, r.is_active, r.message_count,
      r.created_at);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status set_message_count(db::Connection& conn, std::string_view session_id,
                         std::string_view root_user_id, int64_t revision_index,
                         int64_t message_count) {
  auto n = conn.execute_cached(
      "UPDATE message_revisions SET message_count = ?4\n"
      "         WHERE session_id = ?1 AND root_user_id = ?2 AND revision_index = ?3",
      session_id, root_user_id, revision_index, message_count);
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace db::revisions

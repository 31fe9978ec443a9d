#include "db/collaboration_links.h"

#include <string>

namespace session_collaboration::repository {

Result<int64_t> queued_for_target(db::model::Database& db, std::string_view target_session_id) {
  auto st = db.conn.prepare_cached(
      "SELECT COUNT(*) FROM session_collaboration_messages\n"
      "        WHERE target_session_id=?1 AND status='queued'");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind(1, target_session_id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return int64_t{0};
  return st->get_i64(0);
}

Result<bool> is_worker(db::model::Database& db, std::string_view session_id) {
  auto v = db.conn.query_i64(
      "SELECT EXISTS(SELECT 1 FROM session_collaboration_links WHERE session_id=?1)", session_id);
  if (!v) return fail(std::move(v.error()));
  return *v != 0;
}

Result<ActiveWorkers> active_workers(db::model::Database& db, std::string_view sender_session_id,
                                     std::string_view plugin_id) {
  auto st = db.conn.prepare(
      "SELECT COALESCE(SUM(l.created_by_session_id=?1),0),COUNT(*) FROM "
      "session_collaboration_links l\n"
      "        WHERE l.plugin_id=?2 AND (EXISTS(SELECT 1 FROM turns t WHERE "
      "t.session_id=l.session_id AND t.status='running')\n"
      "        OR EXISTS(SELECT 1 FROM session_collaboration_messages m WHERE "
      "m.target_session_id=l.session_id AND m.status IN ('queued','running')))");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(sender_session_id, plugin_id));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return ActiveWorkers{};
  db::RowReader r(*st);
  ActiveWorkers out{.of_sender = r.i64(0), .of_plugin = r.i64(1)};
  TRY(r.status());
  return out;
}

Status insert_link(db::model::Database& db, std::string_view worker_session_id,
                   std::string_view creator_session_id, std::string_view plugin_id,
                   int64_t created_at) {
  auto n = db.conn.execute(
      "INSERT INTO session_collaboration_links(session_id,created_by_session_id,plugin_id,"
      "created_at) VALUES(?1,?2,?3,?4)",
      worker_session_id, creator_session_id, plugin_id, created_at);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::vector<Message>> cancel_candidates(db::model::Database& db,
                                               std::string_view target_session_id,
                                               std::optional<std::string_view> message_id) {
  static const std::string sql = std::string(kMessageColumns) +
                                 " WHERE target_session_id=?1\n"
                                 "        AND status IN ('queued','running') AND (?2 IS NULL OR "
                                 "id=?2)";
  auto st = db.conn.prepare_cached(sql);
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(target_session_id, message_id));
  std::vector<Message> out;
  while (true) {
    auto step = st->step();
    if (!step) return fail(std::move(step.error()));
    if (!*step) return out;
    auto m = row(*st);
    if (!m) return fail(std::move(m.error()));
    out.push_back(std::move(*m));
  }
}

Status delete_queue_entries(db::model::Database& db, std::string_view message_id) {
  auto n = db.conn.execute_cached("DELETE FROM turn_queue WHERE session_message_id=?1", message_id);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<bool> cancel_queued(db::model::Database& db, std::string_view message_id, int64_t now) {
  auto n = db.conn.execute_cached(
      "UPDATE session_collaboration_messages SET status='cancelled',updated_at=?2 WHERE id=?1 AND "
      "status='queued'",
      message_id, now);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

}  // namespace session_collaboration::repository

#include "db/collaboration_messages.h"

#include <nlohmann/json.hpp>

#include "text/chars.h"
#include "timestamps.h"

namespace session_collaboration::repository {

namespace {

std::string with_columns(std::string_view tail) {
  std::string sql(kMessageColumns);
  sql += tail;
  return sql;
}

Result<std::vector<Message>> read_all(db::Statement& st, size_t cap = SIZE_MAX) {
  std::vector<Message> out;
  while (out.size() < cap) {
    auto r = st.step();
    if (!r) return fail(std::move(r.error()));
    if (!*r) break;
    auto m = row(st);
    if (!m) return fail(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

Result<std::optional<Message>> read_one(db::Statement& st) {
  auto all = read_all(st, 1);
  if (!all) return fail(std::move(all.error()));
  if (all->empty()) return std::optional<Message>();
  return std::optional<Message>(std::move(all->front()));
}

}  // namespace

nlohmann::json to_json(const Message& m) {
  nlohmann::json o = nlohmann::json::object();
  o["id"] = m.id;
  o["pluginId"] = m.plugin_id;
  o["sourceSessionId"] = m.source_session_id;
  o["sourceTitle"] = m.source_title;
  o["targetSessionId"] = m.target_session_id;
  o["targetTitle"] = m.target_title;
  o["kind"] = m.kind;
  o["content"] = m.content;
  o["status"] = m.status;
  o["notifyOnCompletion"] = m.notify_on_completion;
  if (m.turn_id) o["turnId"] = *m.turn_id;
  if (m.reply_to_message_id) o["replyToMessageId"] = *m.reply_to_message_id;
  if (m.result) o["result"] = *m.result;
  if (m.error) o["error"] = *m.error;
  o["createdAt"] = m.created_at;
  o["updatedAt"] = m.updated_at;
  o["permissionCeiling"] = m.permission_ceiling;
  return o;
}

Result<Message> row(const db::Statement& st) {
  db::RowReader r(st);
  Message m;
  std::string* texts[] = {&m.id,           &m.plugin_id,         &m.source_session_id,
                          &m.source_title, &m.target_session_id, &m.target_title,
                          &m.kind,         &m.content,           &m.status};
  for (int i = 0; i < 9; ++i) *texts[i] = r.text(i);
  m.notify_on_completion = r.boolean(9);
  std::optional<std::string>* opts[] = {&m.turn_id, &m.reply_to_message_id, &m.result, &m.error};
  for (int i = 0; i < 4; ++i) *opts[i] = r.opt_text(10 + i);
  m.created_at = db::ms_to_ts(r.i64(14));
  m.updated_at = db::ms_to_ts(r.i64(15));
  m.remaining_hops = r.i64(16);
  m.permission_ceiling = r.text(17);
  TRY(r.status());
  return m;
}

Result<std::optional<Message>> get(db::model::Database& db, std::string_view id) {
  auto st = db.conn.prepare_cached(with_columns(" WHERE id=?1"));
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(id));
  return read_one(*st);
}

Result<std::optional<Message>> by_turn(db::model::Database& db, std::string_view turn_id) {
  auto st = db.conn.prepare_cached(with_columns(" WHERE turn_id=?1"));
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(turn_id));
  return read_one(*st);
}

Result<bool> claim(db::model::Database& db, std::string_view id, std::string_view turn_id,
                   int64_t now) {
  auto n = db.conn.execute_cached(
      "UPDATE session_collaboration_messages SET status='running',turn_id=?2,updated_at=?3 "
      "WHERE id=?1 AND status='queued'",
      id, turn_id, now);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Status settle(db::model::Database& db, std::string_view id, std::string_view status,
              const std::optional<std::string>& result, const std::optional<std::string>& error,
              int64_t now) {
  auto n = db.conn.execute_cached(
      "UPDATE session_collaboration_messages SET status=?2,result=?3,error=?4,updated_at=?5 "
      "WHERE id=?1",
      id, status, result, error, now);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::optional<Message>> existing(db::model::Database& db, std::string_view plugin_id,
                                        std::string_view source_session_id,
                                        std::string_view idempotency_key) {
  auto st = db.conn.prepare_cached(
      with_columns(" WHERE plugin_id=?1 AND source_session_id=?2 AND idempotency_key=?3"));
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind_all(plugin_id, source_session_id, idempotency_key); !b)
    return fail(std::move(b.error()));
  return read_one(*st);
}

Status insert(db::model::Database& db, const Message& m, std::string_view idempotency_key,
              int64_t now_ms) {
  auto n = db.conn.execute(
      "INSERT INTO session_collaboration_messages (id,plugin_id,source_session_id,source_title,"
      "target_session_id,target_title,kind,content,status,notify_on_completion,turn_id,"
      "reply_to_message_id,idempotency_key,remaining_hops,result,error,created_at,updated_at,"
      "permission_ceiling) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,"
      "?17,?18)",
      m.id, m.plugin_id, m.source_session_id, m.source_title, m.target_session_id, m.target_title,
      m.kind, m.content, m.status, static_cast<int64_t>(m.notify_on_completion ? 1 : 0), m.turn_id,
      m.reply_to_message_id, idempotency_key, m.remaining_hops, m.result, m.error, now_ms,
      m.permission_ceiling);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::string> title(db::model::Database& db, std::string_view session_id) {
  auto st = db.conn.prepare("SELECT title FROM sessions WHERE id=?1 AND deleted_at IS NULL");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id));
  auto r = st->step();
  if (!r) return fail(std::move(r.error()));
  if (!*r) return fail("NOT_FOUND", "session " + std::string(session_id));
  return st->get_text(0);
}

nlohmann::json origin(const Message& m) {
  nlohmann::json o = nlohmann::json::object();
  o["kind"] = m.kind;
  o["messageId"] = m.id;
  if (m.reply_to_message_id) o["replyToMessageId"] = *m.reply_to_message_id;
  o["sourceSessionId"] = m.source_session_id;
  o["sourceTitle"] = m.source_title;
  o["targetSessionId"] = m.target_session_id;
  return o;
}

Result<std::vector<Message>> recent(db::model::Database& db, std::string_view session_id,
                                    int64_t limit) {
  auto st =
      db.conn.prepare_cached(with_columns(" WHERE source_session_id=?1 OR target_session_id=?1"
                                          " ORDER BY created_at DESC,rowid DESC LIMIT ?2"));
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id, limit));
  return read_all(*st);
}

Result<std::optional<Message>> latest_incoming(db::model::Database& db,
                                               std::string_view target_session_id,
                                               std::optional<std::string_view> turn_id) {
  auto st = db.conn.prepare_cached(
      with_columns(" WHERE target_session_id=?1 AND (?2 IS NULL OR turn_id=?2)"
                   " ORDER BY created_at DESC,rowid DESC LIMIT 1"));
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(target_session_id, turn_id));
  return read_one(*st);
}

Result<std::vector<Message>> pending_callbacks(db::model::Database& db,
                                               std::optional<std::string_view> target_session_id) {
  auto st = db.conn.prepare_cached(
      with_columns(" WHERE kind='completion' AND status='queued'"
                   " AND (?1 IS NULL OR target_session_id=?1) ORDER BY created_at LIMIT 64"));
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(target_session_id));
  return read_all(*st, kPendingCallbacksLimit);
}

Status fail_queued(db::model::Database& db, std::string_view id, std::string_view error) {
  auto n = db.conn.execute(
      "UPDATE session_collaboration_messages SET status='failed',error=?2,updated_at=?3"
      " WHERE id=?1 AND status='queued'",
      id, text::clip_chars(error, kErrorTextLimit), db::now_ms());
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<std::optional<int64_t>> claimed_hops(db::model::Database& db, std::string_view session_id,
                                            std::optional<std::string_view> turn_id) {
  auto st = db.conn.prepare(
      "SELECT m.remaining_hops FROM session_collaboration_messages m JOIN turns t ON "
      "m.turn_id=t.id WHERE t.session_id=?1 AND t.status='running' AND (?2 IS NULL OR t.id=?2) "
      "LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(session_id, turn_id));
  auto r = st->step();
  if (!r) return fail(std::move(r.error()));
  if (!*r) return std::optional<int64_t>();
  auto h = st->get_i64(0);
  if (!h) return fail(std::move(h.error()));
  return std::optional<int64_t>(*h);
}

}  // namespace session_collaboration::repository

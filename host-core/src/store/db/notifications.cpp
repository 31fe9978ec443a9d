#include "db/notifications.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "text/uuid.h"
#include "timestamps.h"

namespace notifications {

nlohmann::json Notification::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["sessionId"] = session_id;
  j["sessionTitle"] = session_title;
  j["turnId"] = turn_id;
  if (error_code) j["errorCode"] = *error_code;
  j["createdAt"] = created_at;
  if (read_at) j["readAt"] = *read_at;
  return j;
}

namespace {

constexpr std::string_view kTrimSql =
    "DELETE FROM notifications WHERE id IN ( SELECT id FROM notifications ORDER BY created_at "
    "DESC, id DESC LIMIT -1 OFFSET ?1 )";

}  // namespace

Result<Notification> notification_from_row(const db::Statement& row) {
  db::RowReader r(row);
  Notification n;
  n.id = r.text(0);
  n.kind = r.text(1);
  n.session_id = r.text(2);
  n.session_title = r.text(3);
  n.turn_id = r.text(4);
  n.error_code = r.opt_text(5);
  const int64_t created = r.i64(6);
  const std::optional<int64_t> read = r.opt_i64(7);
  TRY(r.status());
  n.created_at = db::ms_to_ts(created);
  if (read) n.read_at = db::ms_to_ts(*read);
  return n;
}

Result<std::optional<Notification>> insert_for_terminal_turn(
    db::Connection& conn, std::string_view turn_id, std::string_view status,
    const std::optional<std::string>& error_code) {
  std::string_view kind;
  if (status == "completed") {
    kind = "task.completed";
  } else if (status == "error") {
    kind = "task.failed";
  } else {
    return std::optional<Notification>();
  }

  auto lookup = conn.prepare(
      "SELECT t.session_id, s.title FROM turns t JOIN sessions s ON s.id = t.session_id WHERE "
      "t.id = ?1");
  if (!lookup) return fail(std::move(lookup.error()));
  TRY(lookup->bind_all(turn_id));
  ASSIGN_OR_RETURN(bool found, lookup->step());
  if (!found) return std::optional<Notification>();
  db::RowReader r(*lookup);
  std::string session_id = r.text(0);
  std::string title = r.text(1);
  TRY(r.status());

  auto id = text::try_new_uuid_v4();
  if (!id) return fail(std::move(id.error()));
  const int64_t now = db::now_ms();
  auto inserted = conn.execute_cached(
      "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, error_code, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(turn_id) DO NOTHING",
      *id, kind, session_id, title, turn_id, error_code, now);
  if (!inserted) return fail(std::move(inserted.error()));
  if (*inserted == 0) return std::optional<Notification>();

  if (auto n = conn.execute_cached(kTrimSql, kMaxNotifications); !n)
    return fail(std::move(n.error()));

  Notification n;
  n.id = std::move(*id);
  n.kind = std::string(kind);
  n.session_id = std::move(session_id);
  n.session_title = std::move(title);
  n.turn_id = std::string(turn_id);
  n.error_code = error_code;
  n.created_at = db::ms_to_ts(now);
  return std::optional<Notification>(std::move(n));
}

Result<NotificationList> list(db::Connection& conn, bool unread_only, int64_t limit) {
  limit = std::clamp<int64_t>(limit, 1, kMaxNotifications);
  std::string sql =
      "SELECT n.id, n.kind, n.session_id, n.session_title, n.turn_id, n.error_code, "
      "n.created_at, n.read_at FROM notifications n";
  if (unread_only) sql += " WHERE n.read_at IS NULL";
  sql += " ORDER BY n.created_at DESC, n.id DESC LIMIT ?1";

  NotificationList out;
  {
    auto st = conn.prepare_cached(sql);
    if (!st) return fail(std::move(st.error()));
    TRY(st->bind_all(limit));
    while (true) {
      auto r = st->step();
      if (!r) return fail(std::move(r.error()));
      if (!*r) break;
      auto n = notification_from_row(*st);
      if (!n) return fail(std::move(n.error()));
      out.notifications.push_back(std::move(*n));
    }
  }
  auto unread = conn.query_i64("SELECT COUNT(*) FROM notifications WHERE read_at IS NULL");
  if (!unread) return fail(std::move(unread.error()));
  out.unread_count = *unread;
  return out;
}

Result<bool> mark_read(db::Connection& conn, std::string_view id) {
  auto n = conn.execute_cached(
      "UPDATE notifications SET read_at = COALESCE(read_at, ?1) WHERE id = ?2", db::now_ms(), id);
  if (!n) return fail(std::move(n.error()));
  return *n > 0;
}

Status mark_all_read(db::Connection& conn) {
  auto n = conn.execute_cached("UPDATE notifications SET read_at = ?1 WHERE read_at IS NULL",
                               db::now_ms());
  if (!n) return fail(std::move(n.error()));
  return {};
}

Status clear(db::Connection& conn) {
  auto n = conn.execute("DELETE FROM notifications");
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace notifications

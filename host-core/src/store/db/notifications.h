// Turn notifications: the inbox of finished agent tasks (completed or failed).
//
// At most one notification per turn, at most 200 kept (newest by created_at, then id), listed
// newest first with the count of unread ones. A notification goes to the desktop as a generic
// JSON object, so its keys appear in ascending byte order; `errorCode` and `readAt` are left
// out while absent.
//
// Thread safety: none of its own. Every function runs on the database's one connection, which
// the caller reaches while holding the application state's lock. No function opens a
// transaction (the caller may hold one).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace notifications {

inline constexpr int64_t kMaxNotifications = 200;

struct Notification {
  std::string id;
  std::string kind;  // "task.completed" or "task.failed"
  std::string session_id;
  std::string session_title;
  std::string turn_id;
  std::optional<std::string> error_code;
  std::string created_at;  // RFC 3339, milliseconds, "Z"
  std::optional<std::string> read_at;

  nlohmann::json to_json() const;
};

struct NotificationList {
  std::vector<Notification> notifications;
  int64_t unread_count = 0;
};

// Records the end of a turn. Only the statuses "completed" (kind "task.completed") and "error"
// ("task.failed") produce a notification; any other status returns none without touching the
// database. None also when the turn (or its session) does not exist or already has one.
// After an insert, rows beyond the newest 200 are deleted (a failure of that delete is
// returned; the inserted row stays).
Result<std::optional<Notification>> insert_for_terminal_turn(
    db::Connection& conn, std::string_view turn_id, std::string_view status,
    const std::optional<std::string>& error_code);

// Newest first; `limit` is clamped to 1..200. `unread_count` counts the whole table.
Result<NotificationList> list(db::Connection& conn, bool unread_only, int64_t limit);

// Sets read_at (keeping the first read time). True when the id matched a row.
Result<bool> mark_read(db::Connection& conn, std::string_view id);
Status mark_all_read(db::Connection& conn);
Status clear(db::Connection& conn);

// Reads a row of: id, kind, session_id, session_title, turn_id, error_code, created_at,
// read_at (by position). A column of the wrong type is an error.
Result<Notification> notification_from_row(const db::Statement& row);

}  // namespace notifications

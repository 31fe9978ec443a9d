#include "rpc/methods_notifications.h"

#include "db/notifications.h"
#include "json/params.h"
#include "text/whitespace.h"

namespace rpc::methods {

using nlohmann::json;

HandlerResult notification_list(const state::SharedStateHandle& state, Outgoing&, json& params) {
  const bool unread_only = ::json::get_bool(params, "unreadOnly").value_or(false);
  const int64_t limit = ::json::get_i64(params, "limit").value_or(notifications::kMaxNotifications);
  auto st = state->lock();
  auto listed = notifications::list(st->db.conn, unread_only, limit);
  if (!listed) return std::unexpected(internal(listed.error()));
  json items = json::array();
  for (const auto& n : listed->notifications) items.push_back(n.to_json());
  return json{{"notifications", std::move(items)}, {"unreadCount", listed->unread_count}};
}

HandlerResult notification_mark_read(const state::SharedStateHandle& state, Outgoing&,
                                     json& params) {
  auto id = require_id(params);
  if (!id || text::is_blank(*id)) return std::unexpected(required("id"));
  auto st = state->lock();
  auto found = notifications::mark_read(st->db.conn, *id);
  if (!found) return std::unexpected(internal(found.error()));
  return json{{"ok", *found}};
}

HandlerResult notification_mark_all_read(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  if (auto s = notifications::mark_all_read(st->db.conn); !s)
    return std::unexpected(internal(s.error()));
  return json{{"ok", true}};
}

HandlerResult notification_clear(const state::SharedStateHandle& state, Outgoing&, json&) {
  auto st = state->lock();
  if (auto s = notifications::clear(st->db.conn); !s) return std::unexpected(internal(s.error()));
  return json{{"ok", true}};
}

}  // namespace rpc::methods

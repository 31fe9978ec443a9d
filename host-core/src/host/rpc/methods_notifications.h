// Handlers of the notification methods: the inbox of finished agent tasks (list, mark one or
// all read, clear).
//
// Parameters are read before the state lock; each handler then holds the lock for its one
// operation. `notification.list` takes `unreadOnly` only as a JSON boolean (default false) and
// `limit` as an integer (default 200; the store clamps it). `notification.markRead` refuses an
// `id` that is not a string or is blank after trimming ("id required") and hands the untrimmed
// text on. A failed operation answers 1000 INTERNAL with its text.
//
// Thread safety: handlers run on request threads; the state lock serialises their bodies.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult notification_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult notification_mark_read(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult notification_mark_all_read(const state::SharedStateHandle&, Outgoing&,
                                         nlohmann::json&);
HandlerResult notification_clear(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods

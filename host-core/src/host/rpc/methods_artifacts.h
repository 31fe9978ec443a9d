// Handler of `artifacts.list`: the files agent turns wrote, newest first, of one session or of
// all.
//
// `sessionId` narrows the list only when it is a JSON string (any other value lists every
// session; an empty string lists nothing, as no session has that id). `limit` is an integer,
// default 200 (clamped to 1..500 by the operation). A failed read answers 1000 INTERNAL with its
// text.
//
// Thread safety: runs on a request thread; the state lock serialises its body.
#pragma once

#include "rpc/handler.h"

namespace rpc::methods {

HandlerResult artifacts_list(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods

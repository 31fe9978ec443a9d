// Handlers of the search methods: session search (`search.sessions`), message search
// (`search.query`) and the transcript window around a hit (`search.context`).
//
// Parameters are read and checked before the state lock. Texts are strings, anything else the
// empty text; limits and offsets are integers with defaults (the operations clamp them). A
// search text may hold at most 500 characters (Unicode scalar values, not bytes). Refusals of
// `search.sessions` ("query exceeds 500 characters") and `search.context` ("invalid search
// context": an empty session or message id, a query over the limit, or a direction other than
// exactly "after", "around" or "before") answer 1001 INVALID_ARGUMENT; a context whose message
// is not in a live session answers 1007 NOT_FOUND "message not found". `search.query` reads `q`
// only when the key `query` is absent, and checks no length; it settles the sessions of its hits
// whose transcripts lost lines (sessions/transcript_follow.h) while the state lock is free, one session
// per hold of the lock, starting none after 50 ms (one begun runs to its end), and hands those it
// did not reach to the background transcript check (app/transcript_check.h). A failed operation
// answers 1000 INTERNAL with its text.
//
// Thread safety: handlers run on request threads; the state lock serialises their bodies
// (search.query takes it for one session at a time, search.sessions not at all).
#pragma once

#include <cstddef>

#include "rpc/handler.h"

namespace rpc::methods {

inline constexpr size_t kMaxSearchChars = 500;

HandlerResult search_sessions(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult search_query(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);
HandlerResult search_context(const state::SharedStateHandle&, Outgoing&, nlohmann::json&);

}  // namespace rpc::methods

// Domain error mappers: turn the failure of a domain operation into the JSON-RPC error object.
//
// Each method family writes its code words its own way (anywhere in the text, first and
// followed by a colon, or alone), so each has its own mapper. Every mapper looks only at the
// outermost text of the error (never at the causes it wraps), uses that whole text as the
// message, and derives the code word from it. None of them can fail.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "common/error_object.h"

namespace rpc {

// Always 1000 "INTERNAL", with the text as the message.
JsonRpcError internal_text(std::string text);

// Word anywhere in the text, tested in a fixed order (the order decides, not the position):
// PLUGIN_INVALID 1009, PLUGIN_LOAD_FAILED 1010, PLUGIN_INTEGRITY 1012,
// PLUGIN_PERMISSION_DENIED 1013, PLUGIN_NOT_FOUND 1003 "NOT_FOUND", PLUGIN_CANCELLED 1019,
// PLUGIN_MARKET_NOT_PUBLISHED 1020, PLUGIN_MARKET_ARCHIVED 1021, PLUGIN_MARKET_NOT_FOUND 1022,
// PLUGIN_MARKET_RATE_LIMITED 1023, PLUGIN_MARKET_NO_SOURCE 1024, PLUGIN_NETWORK 1014;
// otherwise 1000 "INTERNAL".
JsonRpcError plugin_err(Error e);

// Always 1015. The word is the first white-space separated piece when it begins with "PLAN_"
// (attached punctuation included), else "PLAN_INTERNAL". Also takes a plain text.
JsonRpcError plan_rpc_err(Error e);
JsonRpcError plan_rpc_err(std::string text);
JsonRpcError plan_rpc_err(std::string_view text);
JsonRpcError plan_rpc_err(const char* text);

// Contains SUBAGENT_INVALID: 1017; otherwise 1000 "INTERNAL".
JsonRpcError subagent_err(Error e);

// Begins with "MODEL_ALIAS_TOO_LONG:" or "MODEL_BINDINGS_DEGRADED:": 1002 with that word;
// otherwise 1000 "INTERNAL".
JsonRpcError provider_rpc_err(Error e);

// The word is the text before the first ':' (untrimmed) and is sent even when unrecognised:
// CONFLICT 1008, NOT_FOUND 1007, RATE_LIMITED 1006, INVALID_PARAMS / LIMIT_EXCEEDED 1002,
// any other word (the empty one included) 1000 with that word. No colon: 1000 "INTERNAL".
JsonRpcError plugin_session_rpc_err(Error e);

// The text before the first ':' (or the whole text), trimmed: CONFLICT / AGENT_BUSY /
// IDEMPOTENCY_CONFLICT 1008, NOT_FOUND 1007, INVALID_PARAMS / LIMIT_EXCEEDED /
// INVALID_ARGUMENT 1002, PERMISSION_DENIED 1003; otherwise 1000 "INTERNAL".
JsonRpcError session_collaboration_rpc_err(Error e);

// Contains CAPABILITY_INVALID: 1018; else contains MCP_INVALID: 1015; else 1000 "INTERNAL".
JsonRpcError scope_err(Error e);

// Contains CAPABILITY_INVALID: 1018; else contains SKILL_INVALID: 1016; else 1000 "INTERNAL".
JsonRpcError skill_err(Error e);

}  // namespace rpc

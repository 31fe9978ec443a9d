// The error table: turns the failure of a domain operation into the JSON-RPC error object.
//
// Each method family answers its failures by its own rule, and every rule lives in one table
// (error_mappers.cpp). An error that carries a code (Error::code) is decided by that code, never
// by its text. An error without a code is matched by its outermost text, by the family's own
// text rule: the code anywhere in the text (plug-ins, sub-agents, scopes, skills), at its start
// followed by ':' (providers), before its first ':' (plug-in sessions, config sync, session
// collaboration), at its start (truncation, a missing session when queueing a turn), or as the
// whole text (bare codes); plans read its first white-space separated piece. A text taken as the
// code is sent only when it is a code word (upper-case letters, digits and '_'); any other text
// gives "INTERNAL". The message is the outermost text, followed by the causes of a failed system
// or SQLite call (error.h, shown_text). A failure the family does not list is answered as the
// family's fallback, usually 1000 "INTERNAL". None of these functions can fail.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "common/error_object.h"
#include "plugins/sessions/import.h"

namespace rpc {

// Plug-in management. PLUGIN_INVALID 1009, PLUGIN_LOAD_FAILED 1010, PLUGIN_INTEGRITY 1012,
// PLUGIN_PERMISSION_DENIED 1013, PLUGIN_NOT_FOUND 1003 sent as "NOT_FOUND", PLUGIN_CANCELLED 1019,
// PLUGIN_MARKET_NOT_PUBLISHED 1020, PLUGIN_MARKET_ARCHIVED 1021, PLUGIN_MARKET_NOT_FOUND 1022,
// PLUGIN_MARKET_RATE_LIMITED 1023, PLUGIN_MARKET_NO_SOURCE 1024, PLUGIN_NETWORK 1014; otherwise
// 1000 "INTERNAL".
JsonRpcError plugin_err(Error e);

// Loading a development plug-in: PLUGIN_INVALID 1009; otherwise 1010 "PLUGIN_LOAD_FAILED".
JsonRpcError plugin_load_dev_err(Error e);

// Plans: always 1015; a code beginning with "PLAN_" is sent, any other failure as
// "PLAN_INTERNAL". Plan codes come bare (the text is the code alone). A plain text is answered
// as an error without a code: its first white-space separated piece when that begins with
// "PLAN_" (punctuation attached), else "PLAN_INTERNAL".
JsonRpcError plan_rpc_err(Error e);
JsonRpcError plan_rpc_err(std::string text);
JsonRpcError plan_rpc_err(std::string_view text);
JsonRpcError plan_rpc_err(const char* text);

// Configuring a session: a code beginning with "PLAN_" is answered as a plan failure (1015 with
// that code); any other failure 1002 "INVALID_PARAMS".
JsonRpcError session_configure_err(Error e);

// SUBAGENT_INVALID 1017; otherwise 1000 "INTERNAL".
JsonRpcError subagent_err(Error e);

// MODEL_ALIAS_TOO_LONG or MODEL_BINDINGS_DEGRADED with a description: 1002 with that code;
// otherwise 1000 "INTERNAL".
JsonRpcError provider_rpc_err(Error e);

// Plug-in sessions. With a description: CONFLICT 1008, NOT_FOUND 1007, RATE_LIMITED 1006,
// INVALID_PARAMS / LIMIT_EXCEEDED 1002, any other code 1000 with that code. A bare code is 1000
// "INTERNAL". No code: 1000 with the text before the first ':' (untrimmed) when it is a code word,
// else "INTERNAL".
JsonRpcError plugin_session_rpc_err(Error e);

// The errorCode and errorMessage of a failed entry of a plug-in session batch: errorCode the
// word plugin_session_rpc_err answers (a code word, or "INTERNAL"), errorMessage the text that
// answer's message holds (causes of a failed system or SQLite call included) without the leading
// "<word>: " (so an "INTERNAL" entry of a text without a code word keeps the whole text).
plugin_sessions::FailureWords batch_failure_words(const Error& e);

// Session collaboration: CONFLICT / AGENT_BUSY / IDEMPOTENCY_CONFLICT 1008, NOT_FOUND 1007,
// INVALID_PARAMS / LIMIT_EXCEEDED / INVALID_ARGUMENT 1002, PERMISSION_DENIED 1003; otherwise 1000
// "INTERNAL".
JsonRpcError session_collaboration_rpc_err(Error e);

// Config sync. With a description: CONFIG_SYNC_LOCKED 1001; CONFIG_SYNC_INVALID /
// CONFIG_SYNC_CRYPTO / CONFIG_SYNC_UNSUPPORTED / CONFIG_SYNC_LIMIT_EXCEEDED /
// CONFIG_SYNC_MAPPING_REQUIRED 1002; CONFIG_SYNC_SECURITY 1003; CONFIG_SYNC_CONFLICT 1008; any
// other code 1000 with that code. A bare code is 1000 "INTERNAL". No code: 1000 with the text
// before the first ':' trimmed when that is a code word (code_of_text), else "INTERNAL" (a
// library's message or a step's description is never an errorCode). The message is the error's
// text followed by its causes, each after ": ".
JsonRpcError config_sync_rpc_err(const Error& e);

// Truncating a session: NOT_FOUND 1007, INVALID_PARAMS 1002; otherwise 1000 "INTERNAL".
JsonRpcError truncate_err(Error e);

// Queueing a turn: a bare IDEMPOTENCY_CONFLICT 1008; a bare QUEUE_FULL 1008 sent as "AGENT_BUSY";
// SESSION_NOT_FOUND 1007; otherwise 1000 "INTERNAL".
JsonRpcError turn_queue_err(Error e);

// Moving a queued turn to the front: a bare ALREADY_PRIORITIZED 1008 sent as "CONFLICT";
// otherwise 1000 "INTERNAL".
JsonRpcError turn_prioritize_err(Error e);

// Answering a permission request: a bare NOT_FOUND 1007; otherwise 1000 with the whole text as
// both message and code word when it is a code word, else 1000 "INTERNAL".
JsonRpcError permission_answer_err(Error e);

// CAPABILITY_INVALID 1018, MCP_INVALID 1015; otherwise 1000 "INTERNAL".
JsonRpcError scope_err(Error e);

// CAPABILITY_INVALID 1018, SKILL_INVALID 1016; otherwise 1000 "INTERNAL".
JsonRpcError skill_err(Error e);

}  // namespace rpc

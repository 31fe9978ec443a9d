#include "rpc/error_mappers.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "text/whitespace.h"

namespace rpc {

namespace {

enum class Family : uint8_t {
  kPlugin,
  kPluginLoadDev,
  kSubagent,
  kProvider,
  kPluginSession,
  kSessionCollaboration,
  kConfigSync,
  kTruncate,
  kTurnQueue,
  kTurnPrioritize,
  kPermissionAnswer,
  kScope,
  kSkill,
};

// Which errors carrying a row's code the row answers: any, only the bare code (the text is the
// code alone), or only the code with a description.
enum class Form : uint8_t { kAny, kBare, kDescribed };

struct Row {
  Family family;
  std::string_view code;  // the code the error carries
  int64_t rpc_code;
  std::string_view sent;  // the errorCode answered
  Form form = Form::kAny;
  // For an error without a code: the words its text is matched against by the family's text
  // rule (see text_fits), when they are not the code itself.
  std::string_view words = {};
};

// For each family, its rows in the order they are tried; the first that fits answers.
constexpr Row kTable[] = {
    {Family::kPlugin, "PLUGIN_INVALID", 1009, "PLUGIN_INVALID"},
    {Family::kPlugin, "PLUGIN_LOAD_FAILED", 1010, "PLUGIN_LOAD_FAILED"},
    {Family::kPlugin, "PLUGIN_INTEGRITY", 1012, "PLUGIN_INTEGRITY"},
    {Family::kPlugin, "PLUGIN_PERMISSION_DENIED", 1013, "PLUGIN_PERMISSION_DENIED"},
    // A missing plug-in is reported with the generic not-found word.
    {Family::kPlugin, "PLUGIN_NOT_FOUND", 1003, "NOT_FOUND"},
    {Family::kPlugin, "PLUGIN_CANCELLED", 1019, "PLUGIN_CANCELLED"},
    {Family::kPlugin, "PLUGIN_MARKET_NOT_PUBLISHED", 1020, "PLUGIN_MARKET_NOT_PUBLISHED"},
    {Family::kPlugin, "PLUGIN_MARKET_ARCHIVED", 1021, "PLUGIN_MARKET_ARCHIVED"},
    {Family::kPlugin, "PLUGIN_MARKET_NOT_FOUND", 1022, "PLUGIN_MARKET_NOT_FOUND"},
    {Family::kPlugin, "PLUGIN_MARKET_RATE_LIMITED", 1023, "PLUGIN_MARKET_RATE_LIMITED"},
    {Family::kPlugin, "PLUGIN_MARKET_NO_SOURCE", 1024, "PLUGIN_MARKET_NO_SOURCE"},
    {Family::kPlugin, "PLUGIN_NETWORK", 1014, "PLUGIN_NETWORK"},

    {Family::kPluginLoadDev, "PLUGIN_INVALID", 1009, "PLUGIN_INVALID"},

    {Family::kSubagent, "SUBAGENT_INVALID", 1017, "SUBAGENT_INVALID"},

    {Family::kProvider, "MODEL_ALIAS_TOO_LONG", 1002, "MODEL_ALIAS_TOO_LONG", Form::kDescribed},
    {Family::kProvider, "MODEL_BINDINGS_DEGRADED", 1002, "MODEL_BINDINGS_DEGRADED",
     Form::kDescribed},

    {Family::kPluginSession, "CONFLICT", 1008, "CONFLICT", Form::kDescribed},
    {Family::kPluginSession, "NOT_FOUND", 1007, "NOT_FOUND", Form::kDescribed},
    {Family::kPluginSession, "RATE_LIMITED", 1006, "RATE_LIMITED", Form::kDescribed},
    {Family::kPluginSession, "INVALID_PARAMS", 1002, "INVALID_PARAMS", Form::kDescribed},
    {Family::kPluginSession, "LIMIT_EXCEEDED", 1002, "LIMIT_EXCEEDED", Form::kDescribed},

    {Family::kSessionCollaboration, "CONFLICT", 1008, "CONFLICT"},
    {Family::kSessionCollaboration, "AGENT_BUSY", 1008, "AGENT_BUSY"},
    {Family::kSessionCollaboration, "IDEMPOTENCY_CONFLICT", 1008, "IDEMPOTENCY_CONFLICT"},
    {Family::kSessionCollaboration, "NOT_FOUND", 1007, "NOT_FOUND"},
    {Family::kSessionCollaboration, "INVALID_PARAMS", 1002, "INVALID_PARAMS"},
    {Family::kSessionCollaboration, "LIMIT_EXCEEDED", 1002, "LIMIT_EXCEEDED"},
    {Family::kSessionCollaboration, "INVALID_ARGUMENT", 1002, "INVALID_ARGUMENT"},
    {Family::kSessionCollaboration, "PERMISSION_DENIED", 1003, "PERMISSION_DENIED"},

    {Family::kConfigSync, "CONFIG_SYNC_LOCKED", 1001, "CONFIG_SYNC_LOCKED", Form::kDescribed},
    {Family::kConfigSync, "CONFIG_SYNC_INVALID", 1002, "CONFIG_SYNC_INVALID", Form::kDescribed},
    {Family::kConfigSync, "CONFIG_SYNC_CRYPTO", 1002, "CONFIG_SYNC_CRYPTO", Form::kDescribed},
    {Family::kConfigSync, "CONFIG_SYNC_UNSUPPORTED", 1002, "CONFIG_SYNC_UNSUPPORTED",
     Form::kDescribed},
    {Family::kConfigSync, "CONFIG_SYNC_LIMIT_EXCEEDED", 1002, "CONFIG_SYNC_LIMIT_EXCEEDED",
     Form::kDescribed},
    {Family::kConfigSync, "CONFIG_SYNC_MAPPING_REQUIRED", 1002, "CONFIG_SYNC_MAPPING_REQUIRED",
     Form::kDescribed},
    {Family::kConfigSync, "CONFIG_SYNC_SECURITY", 1003, "CONFIG_SYNC_SECURITY", Form::kDescribed},
    {Family::kConfigSync, "CONFIG_SYNC_CONFLICT", 1008, "CONFIG_SYNC_CONFLICT", Form::kDescribed},

    {Family::kTruncate, "NOT_FOUND", 1007, "NOT_FOUND"},
    {Family::kTruncate, "INVALID_PARAMS", 1002, "INVALID_PARAMS"},

    {Family::kTurnQueue, "IDEMPOTENCY_CONFLICT", 1008, "IDEMPOTENCY_CONFLICT", Form::kBare},
    {Family::kTurnQueue, "QUEUE_FULL", 1008, "AGENT_BUSY", Form::kBare},
    {Family::kTurnQueue, "SESSION_NOT_FOUND", 1007, "SESSION_NOT_FOUND", Form::kAny,
     "session not found"},

    {Family::kTurnPrioritize, "ALREADY_PRIORITIZED", 1008, "CONFLICT", Form::kBare},

    {Family::kPermissionAnswer, "NOT_FOUND", 1007, "NOT_FOUND", Form::kBare},

    {Family::kScope, "CAPABILITY_INVALID", 1018, "CAPABILITY_INVALID"},
    {Family::kScope, "MCP_INVALID", 1015, "MCP_INVALID"},

    {Family::kSkill, "CAPABILITY_INVALID", 1018, "CAPABILITY_INVALID"},
    {Family::kSkill, "SKILL_INVALID", 1016, "SKILL_INVALID"},
};

bool code_fits(const Row& row, const Error& e) {
  if (row.code != e.code) return false;
  switch (row.form) {
    case Form::kAny:
      return true;
    case Form::kBare:
      return e.message == e.code;
    case Form::kDescribed:
      return !e.description().empty();
  }
  return false;
}

// An error that carries no code is one no producer meant callers to tell apart; each family
// still answers it by the rule it has always applied to the outermost text, so that no answer
// changes. This is the only place that reads an error's text.
std::string_view before_colon(std::string_view text, bool trim) {
  std::string_view piece = text.substr(0, text.find(':'));
  return trim ? text::trim(piece) : piece;
}

bool text_fits(const Row& row, std::string_view text) {
  const std::string_view words = row.words.empty() ? row.code : row.words;
  switch (row.family) {
    case Family::kPlugin:
    case Family::kPluginLoadDev:
    case Family::kSubagent:
    case Family::kScope:
    case Family::kSkill:
      return text.find(words) != std::string_view::npos;
    case Family::kProvider:
      return text.starts_with(words) && text.substr(words.size()).starts_with(':');
    case Family::kPluginSession:
      return text.find(':') != std::string_view::npos && before_colon(text, false) == words;
    case Family::kConfigSync:
      return text.find(':') != std::string_view::npos && before_colon(text, true) == words;
    case Family::kSessionCollaboration:
      return before_colon(text, true) == words;
    case Family::kTruncate:
      return text.starts_with(words);
    case Family::kTurnQueue:
      return row.form == Form::kBare ? text == words : text.starts_with(words);
    case Family::kTurnPrioritize:
    case Family::kPermissionAnswer:
      return text == words;
  }
  return false;
}

const Row* find_row(Family family, const Error& e) {
  for (const Row& row : kTable) {
    if (row.family != family) continue;
    if (e.code.empty() ? text_fits(row, e.message) : code_fits(row, e)) return &row;
  }
  return nullptr;
}

// Takes the error by reference and moves its text out here, in one place: g++ 12 reports a
// spurious -Warray-bounds when a std::string member is moved into a by-value argument inline.
// The message is the failure's shown text: its outermost text, with the causes of a failed
// system or SQLite call after it (error.h, shown_text).
[[gnu::noinline]] JsonRpcError mapped(int64_t code, Error& e, std::string_view word) {
  return rpc_err(code, shown_text(e), word);
}

// A word taken over from a failure's text is sent only when it is a code word (upper-case ASCII
// letters, digits and '_', starting with a letter): a text written by a library or the system
// ("database is locked", a JSON parser's report) is no word of the error table, and a client
// that branches on errorCode must never see one.
bool is_code_word(std::string_view word) { return !word.empty() && code_of_text(word) == word; }

// 1000 "INTERNAL", moving the text out (handler.h's internal() copies it instead).
JsonRpcError moved_internal(Error& e) { return mapped(1000, e, "INTERNAL"); }

// The families that answer a listed code, or else 1000 "INTERNAL".
JsonRpcError listed_or_internal(Family family, Error& e) {
  if (const Row* row = find_row(family, e)) return mapped(row->rpc_code, e, row->sent);
  return moved_internal(e);
}

struct Answer {
  int64_t rpc_code;
  std::string word;
};

// The families that send any code with a description, even one they do not list, with 1000; for
// an error without a code they send the text before its first ':' (trimmed or not), and a text
// without a colon as "INTERNAL".
Answer leading_word(Family family, const Error& e, bool trim) {
  if (const Row* row = find_row(family, e)) return {row->rpc_code, std::string(row->sent)};
  std::string word;
  if (!e.code.empty()) {
    if (e.description().empty()) return {1000, "INTERNAL"};
    word = e.code;
  } else {
    if (e.message.find(':') == std::string::npos) return {1000, "INTERNAL"};
    word = before_colon(e.message, trim);
  }
  if (!is_code_word(word)) return {1000, "INTERNAL"};
  return {1000, std::move(word)};
}

JsonRpcError listed_or_leading_word(Family family, Error& e, bool trim) {
  Answer answer = leading_word(family, e, trim);
  return mapped(answer.rpc_code, e, answer.word);
}

// A plan failure's code: its code when that begins with "PLAN_"; for an error without a code, the
// text's first white-space separated piece when that begins with "PLAN_" (punctuation attached).
std::string plan_word(const Error& e) {
  if (!e.code.empty()) return e.code.starts_with("PLAN_") ? e.code : std::string();
  std::vector<std::string_view> pieces = text::split_white_space(e.message);
  if (pieces.empty() || !pieces.front().starts_with("PLAN_")) return {};
  return std::string(pieces.front());
}

}  // namespace

JsonRpcError plugin_err(Error e) { return listed_or_internal(Family::kPlugin, e); }

JsonRpcError plugin_load_dev_err(Error e) {
  if (const Row* row = find_row(Family::kPluginLoadDev, e))
    return mapped(row->rpc_code, e, row->sent);
  return mapped(1010, e, "PLUGIN_LOAD_FAILED");
}

JsonRpcError plan_rpc_err(Error e) {
  std::string word = plan_word(e);
  return mapped(1015, e, word.empty() ? std::string_view("PLAN_INTERNAL") : word);
}

JsonRpcError plan_rpc_err(std::string text) { return plan_rpc_err(err(std::move(text))); }
JsonRpcError plan_rpc_err(std::string_view text) { return plan_rpc_err(err(std::string(text))); }
JsonRpcError plan_rpc_err(const char* text) { return plan_rpc_err(err(std::string(text))); }

JsonRpcError session_configure_err(Error e) {
  // A plan refusal is answered as the plan methods answer it.
  const bool plan =
      e.code.empty() ? e.message.starts_with("PLAN_") : e.code.starts_with("PLAN_");
  if (plan) return plan_rpc_err(std::move(e));
  return mapped(1002, e, "INVALID_PARAMS");
}

JsonRpcError subagent_err(Error e) { return listed_or_internal(Family::kSubagent, e); }

JsonRpcError provider_rpc_err(Error e) { return listed_or_internal(Family::kProvider, e); }

JsonRpcError plugin_session_rpc_err(Error e) {
  return listed_or_leading_word(Family::kPluginSession, e, /*trim=*/false);
}

plugin_sessions::FailureWords batch_failure_words(const Error& e) {
  // The word the call itself would be answered with, and the text it would carry; the entry
  // keeps apart what the answer's message holds together: the word, then what follows its ": ".
  Answer answer = leading_word(Family::kPluginSession, e, /*trim=*/false);
  std::string text = shown_text(e);
  const std::string lead = answer.word + ": ";
  if (text.starts_with(lead)) text.erase(0, lead.size());
  return {std::move(answer.word), std::move(text)};
}

JsonRpcError session_collaboration_rpc_err(Error e) {
  return listed_or_internal(Family::kSessionCollaboration, e);
}

JsonRpcError config_sync_rpc_err(const Error& e) {
  Error copy = e;
  JsonRpcError out = listed_or_leading_word(Family::kConfigSync, copy, /*trim=*/true);
  // The step that failed alone does not say why: its causes follow it. Those of a system or
  // SQLite failure are already there (shown_text); a sync step's own causes (a stored value that
  // does not decode) are added here.
  if (e.os_errno == 0 && e.sqlite_code == 0)
    for (const std::string& cause : e.causes) out.message += ": " + cause;
  return out;
}

JsonRpcError truncate_err(Error e) { return listed_or_internal(Family::kTruncate, e); }

JsonRpcError turn_queue_err(Error e) { return listed_or_internal(Family::kTurnQueue, e); }

JsonRpcError turn_prioritize_err(Error e) { return listed_or_internal(Family::kTurnPrioritize, e); }

JsonRpcError permission_answer_err(Error e) {
  if (const Row* row = find_row(Family::kPermissionAnswer, e))
    return mapped(row->rpc_code, e, row->sent);
  if (!is_code_word(e.message)) return moved_internal(e);
  std::string word = e.message;
  return mapped(1000, e, word);
}

JsonRpcError scope_err(Error e) { return listed_or_internal(Family::kScope, e); }

JsonRpcError skill_err(Error e) { return listed_or_internal(Family::kSkill, e); }

}  // namespace rpc

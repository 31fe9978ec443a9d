#include "rpc/error_mappers.h"

#include <array>
#include <utility>
#include <vector>

#include "text/whitespace.h"

namespace rpc {

namespace {

constexpr int64_t kInternal = 1000;

// Takes the error by reference and moves its text out here, in one place: g++ 12 reports a
// spurious -Warray-bounds when a std::string member is moved into a by-value argument inline.
[[gnu::noinline]] JsonRpcError mapped(int64_t code, Error& e, std::string_view word) {
  return rpc_err(code, std::move(e.message), word);
}

JsonRpcError internal(Error& e) { return mapped(kInternal, e, "INTERNAL"); }

struct WordCode {
  std::string_view word;
  int64_t code;
};

}  // namespace

JsonRpcError plugin_err(Error e) {
  static constexpr std::array<WordCode, 12> kWords = {{
      {"PLUGIN_INVALID", 1009},
      {"PLUGIN_LOAD_FAILED", 1010},
      {"PLUGIN_INTEGRITY", 1012},
      {"PLUGIN_PERMISSION_DENIED", 1013},
      {"PLUGIN_NOT_FOUND", 1003},
      {"PLUGIN_CANCELLED", 1019},
      {"PLUGIN_MARKET_NOT_PUBLISHED", 1020},
      {"PLUGIN_MARKET_ARCHIVED", 1021},
      {"PLUGIN_MARKET_NOT_FOUND", 1022},
      {"PLUGIN_MARKET_RATE_LIMITED", 1023},
      {"PLUGIN_MARKET_NO_SOURCE", 1024},
      {"PLUGIN_NETWORK", 1014},
  }};
  for (const auto& w : kWords) {
    if (e.message.find(w.word) == std::string::npos) continue;
    // A missing plug-in is reported with the generic not-found word.
    std::string_view sent = w.word == "PLUGIN_NOT_FOUND" ? std::string_view("NOT_FOUND") : w.word;
    return mapped(w.code, e, sent);
  }
  return internal(e);
}

JsonRpcError plan_rpc_err(std::string text) {
  std::vector<std::string_view> pieces = text::split_white_space(text);
  std::string_view first = pieces.empty() ? std::string_view() : pieces.front();
  std::string word = first.starts_with("PLAN_") ? std::string(first) : std::string("PLAN_INTERNAL");
  return rpc_err(1015, std::move(text), word);
}

JsonRpcError plan_rpc_err(Error e) { return plan_rpc_err(std::move(e.message)); }
JsonRpcError plan_rpc_err(std::string_view text) { return plan_rpc_err(std::string(text)); }
JsonRpcError plan_rpc_err(const char* text) { return plan_rpc_err(std::string(text)); }

JsonRpcError internal_text(std::string text) { return rpc_err(1000, std::move(text), "INTERNAL"); }

JsonRpcError subagent_err(Error e) {
  if (e.message.find("SUBAGENT_INVALID") != std::string::npos)
    return mapped(1017, e, "SUBAGENT_INVALID");
  return internal(e);
}

JsonRpcError provider_rpc_err(Error e) {
  if (e.message.starts_with("MODEL_ALIAS_TOO_LONG:"))
    return mapped(1002, e, "MODEL_ALIAS_TOO_LONG");
  if (e.message.starts_with("MODEL_BINDINGS_DEGRADED:"))
    return mapped(1002, e, "MODEL_BINDINGS_DEGRADED");
  return internal(e);
}

JsonRpcError plugin_session_rpc_err(Error e) {
  size_t colon = e.message.find(':');
  if (colon == std::string::npos) return internal(e);
  std::string word = e.message.substr(0, colon);
  int64_t code = kInternal;
  if (word == "CONFLICT") {
    code = 1008;
  } else if (word == "NOT_FOUND") {
    code = 1007;
  } else if (word == "RATE_LIMITED") {
    code = 1006;
  } else if (word == "INVALID_PARAMS" || word == "LIMIT_EXCEEDED") {
    code = 1002;
  }
  return mapped(code, e, word);
}

JsonRpcError session_collaboration_rpc_err(Error e) {
  static constexpr std::array<WordCode, 8> kWords = {{
      {"CONFLICT", 1008},
      {"AGENT_BUSY", 1008},
      {"IDEMPOTENCY_CONFLICT", 1008},
      {"NOT_FOUND", 1007},
      {"INVALID_PARAMS", 1002},
      {"LIMIT_EXCEEDED", 1002},
      {"INVALID_ARGUMENT", 1002},
      {"PERMISSION_DENIED", 1003},
  }};
  std::string_view text = e.message;
  std::string_view piece = text::trim(text.substr(0, text.find(':')));
  for (const auto& w : kWords) {
    if (piece == w.word) return mapped(w.code, e, w.word);
  }
  return internal(e);
}

JsonRpcError scope_err(Error e) {
  if (e.message.find("CAPABILITY_INVALID") != std::string::npos)
    return mapped(1018, e, "CAPABILITY_INVALID");
  if (e.message.find("MCP_INVALID") != std::string::npos) return mapped(1015, e, "MCP_INVALID");
  return internal(e);
}

JsonRpcError skill_err(Error e) {
  if (e.message.find("CAPABILITY_INVALID") != std::string::npos)
    return mapped(1018, e, "CAPABILITY_INVALID");
  if (e.message.find("SKILL_INVALID") != std::string::npos) return mapped(1016, e, "SKILL_INVALID");
  return internal(e);
}

}  // namespace rpc

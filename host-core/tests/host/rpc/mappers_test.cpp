#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "rpc/error_mappers.h"
#include "rpc/handler.h"

namespace {

struct Case {
  std::string text;
  int64_t code;
  std::string word;
};

using Mapper = std::function<rpc::JsonRpcError(Error)>;

void check_table(const char* name, const Mapper& map, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name) + " on \"" + c.text + "\"");
    rpc::JsonRpcError e = map(err(c.text));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.text);  // the whole outermost text, code word included
    ASSERT_TRUE(e.error_code.has_value());
    EXPECT_EQ(*e.error_code, c.word);
  }
}

TEST(Mappers, PluginErrWordAnywhereInFixedOrder) {
  check_table("plugin_err", rpc::plugin_err,
              {
                  {"PLUGIN_INVALID: bad manifest", 1009, "PLUGIN_INVALID"},
                  {"load: PLUGIN_LOAD_FAILED", 1010, "PLUGIN_LOAD_FAILED"},
                  {"PLUGIN_INTEGRITY: digest", 1012, "PLUGIN_INTEGRITY"},
                  {"PLUGIN_PERMISSION_DENIED", 1013, "PLUGIN_PERMISSION_DENIED"},
                  {"PLUGIN_NOT_FOUND: x", 1003, "NOT_FOUND"},
                  {"PLUGIN_CANCELLED", 1019, "PLUGIN_CANCELLED"},
                  {"PLUGIN_MARKET_NOT_PUBLISHED: y", 1020, "PLUGIN_MARKET_NOT_PUBLISHED"},
                  {"PLUGIN_MARKET_ARCHIVED", 1021, "PLUGIN_MARKET_ARCHIVED"},
                  {"PLUGIN_MARKET_NOT_FOUND", 1022, "PLUGIN_MARKET_NOT_FOUND"},
                  {"PLUGIN_MARKET_RATE_LIMITED", 1023, "PLUGIN_MARKET_RATE_LIMITED"},
                  {"PLUGIN_MARKET_NO_SOURCE", 1024, "PLUGIN_MARKET_NO_SOURCE"},
                  {"download: PLUGIN_NETWORK timeout", 1014, "PLUGIN_NETWORK"},
                  // The order of the tests decides, not the position in the text.
                  {"PLUGIN_NETWORK then PLUGIN_INVALID", 1009, "PLUGIN_INVALID"},
                  // Words outside the list.
                  {"PLUGIN_MARKET_INVALID: x", 1000, "INTERNAL"},
                  {"PLUGIN_MARKET_UNTRUSTED_HOST", 1000, "INTERNAL"},
                  {"PLUGIN_MARKET_YANKED", 1000, "INTERNAL"},
                  {"PLUGIN_HOST_TOO_OLD", 1000, "INTERNAL"},
                  {"", 1000, "INTERNAL"},
              });
}

TEST(Mappers, PlanRpcErrFirstPiece) {
  check_table("plan_rpc_err", [](Error e) { return rpc::plan_rpc_err(std::move(e)); },
              {
                  {"PLAN_NOT_FOUND", 1015, "PLAN_NOT_FOUND"},
                  {"   PLAN_NOT_FOUND", 1015, "PLAN_NOT_FOUND"},
                  {"\u00a0PLAN_STALE: x", 1015, "PLAN_STALE:"},  // punctuation stays attached
                  {"PLAN_X\u3000rest", 1015, "PLAN_X"},          // any Unicode white space splits
                  {"NOT_PLAN_X", 1015, "PLAN_INTERNAL"},
                  {"boom PLAN_X", 1015, "PLAN_INTERNAL"},
                  {"plan_x", 1015, "PLAN_INTERNAL"},
                  {"", 1015, "PLAN_INTERNAL"},
                  {" \t\n", 1015, "PLAN_INTERNAL"},
              });
  // The text forms behave like the error form.
  EXPECT_EQ(*rpc::plan_rpc_err("PLAN_A: b").error_code, "PLAN_A:");
  EXPECT_EQ(*rpc::plan_rpc_err(std::string("x")).error_code, "PLAN_INTERNAL");
  EXPECT_EQ(rpc::plan_rpc_err(std::string_view("PLAN_B")).message, "PLAN_B");
}

TEST(Mappers, SubagentErr) {
  check_table("subagent_err", rpc::subagent_err,
              {
                  {"SUBAGENT_INVALID: name", 1017, "SUBAGENT_INVALID"},
                  {"write failed: SUBAGENT_INVALID", 1017, "SUBAGENT_INVALID"},
                  {"SKILL_INVALID", 1000, "INTERNAL"},
              });
}

TEST(Mappers, ProviderRpcErrNeedsWordAndColonFirst) {
  check_table("provider_rpc_err", rpc::provider_rpc_err,
              {
                  {"MODEL_ALIAS_TOO_LONG: alias", 1002, "MODEL_ALIAS_TOO_LONG"},
                  {"MODEL_BINDINGS_DEGRADED: x", 1002, "MODEL_BINDINGS_DEGRADED"},
                  {"MODEL_ALIAS_TOO_LONG", 1000, "INTERNAL"},
                  {" MODEL_ALIAS_TOO_LONG: x", 1000, "INTERNAL"},
                  {"NOT_FOUND: provider", 1000, "INTERNAL"},
              });
}

TEST(Mappers, PluginSessionRpcErrKeepsUnknownWord) {
  check_table("plugin_session_rpc_err", rpc::plugin_session_rpc_err,
              {
                  {"CONFLICT: x", 1008, "CONFLICT"},
                  {"NOT_FOUND: session", 1007, "NOT_FOUND"},
                  {"RATE_LIMITED: slow down", 1006, "RATE_LIMITED"},
                  {"INVALID_PARAMS: x", 1002, "INVALID_PARAMS"},
                  {"LIMIT_EXCEEDED: x", 1002, "LIMIT_EXCEEDED"},
                  {"SOMETHING_ELSE: x", 1000, "SOMETHING_ELSE"},
                  {"no colon here", 1000, "INTERNAL"},
                  // What stands before the colon is sent only when it is a code word.
                  {"RATE_LIMITED : x", 1000, "INTERNAL"},
                  {": leading colon", 1000, "INTERNAL"},
                  {"open /data/x.db: database is locked", 1000, "INTERNAL"},
              });
}

TEST(Mappers, SessionCollaborationRpcErrTrimsWord) {
  check_table("session_collaboration_rpc_err", rpc::session_collaboration_rpc_err,
              {
                  {"CONFLICT: x", 1008, "CONFLICT"},
                  {"  AGENT_BUSY  : busy", 1008, "AGENT_BUSY"},
                  {"IDEMPOTENCY_CONFLICT: k", 1008, "IDEMPOTENCY_CONFLICT"},
                  {"NOT_FOUND: agent", 1007, "NOT_FOUND"},
                  {"INVALID_PARAMS: p", 1002, "INVALID_PARAMS"},
                  {"LIMIT_EXCEEDED: p", 1002, "LIMIT_EXCEEDED"},
                  {"INVALID_ARGUMENT: p", 1002, "INVALID_ARGUMENT"},
                  {"PERMISSION_DENIED: p", 1003, "PERMISSION_DENIED"},
                  {"AGENT_BUSY", 1008, "AGENT_BUSY"},  // the word alone is recognised
                  {"RATE_LIMITED: x", 1000, "INTERNAL"},
                  {"", 1000, "INTERNAL"},
              });
}

TEST(Mappers, ScopeAndSkillErr) {
  check_table("scope_err", rpc::scope_err,
              {
                  {"MCP_INVALID and CAPABILITY_INVALID", 1018, "CAPABILITY_INVALID"},
                  {"bad: MCP_INVALID", 1015, "MCP_INVALID"},
                  {"SKILL_INVALID", 1000, "INTERNAL"},
              });
  check_table("skill_err", rpc::skill_err,
              {
                  {"SKILL_INVALID then CAPABILITY_INVALID", 1018, "CAPABILITY_INVALID"},
                  {"SKILL_INVALID: front matter", 1016, "SKILL_INVALID"},
                  {"MCP_INVALID", 1000, "INTERNAL"},
              });
}

TEST(Mappers, OnlyTheOutermostTextCounts) {
  Error inner = err("PLUGIN_INVALID", "manifest");
  Error outer = std::move(inner).context("install failed");
  rpc::JsonRpcError e = rpc::plugin_err(outer);
  EXPECT_EQ(e.code, 1000);
  EXPECT_EQ(*e.error_code, "INTERNAL");
  EXPECT_EQ(e.message, "install failed");

  Error p = err("PLAN_NOT_FOUND").context("lookup");
  EXPECT_EQ(*rpc::plan_rpc_err(p).error_code, "PLAN_INTERNAL");
  EXPECT_EQ(*rpc::session_collaboration_rpc_err(err("NOT_FOUND").context("x")).error_code,
            "INTERNAL");
}

// An error that carries its code is answered by that code, whatever its text says.
TEST(Mappers, CodeDecidesOverText) {
  struct CodedCase {
    const char* family;
    Mapper map;
    Error e;
    int64_t code;
    std::string word;
  };
  const std::vector<CodedCase> cases = {
      // The text names a listed word the code does not.
      {"plugin_err", rpc::plugin_err, err("PLUGIN_MARKET_INVALID", "mirror said PLUGIN_NETWORK"),
       1000, "INTERNAL"},
      {"plugin_err", rpc::plugin_err, err_coded("PLUGIN_NOT_FOUND", "PLUGIN_NOT_FOUND: "), 1003,
       "NOT_FOUND"},
      {"plugin_err", rpc::plugin_err, err_coded("PLUGIN_CANCELLED", "the install was cancelled"),
       1019, "PLUGIN_CANCELLED"},
      {"plugin_load_dev_err", rpc::plugin_load_dev_err, err("PLUGIN_INVALID", "no manifest"), 1009,
       "PLUGIN_INVALID"},
      {"plugin_load_dev_err", rpc::plugin_load_dev_err, err("SKILL_INVALID", "PLUGIN_INVALID"),
       1010, "PLUGIN_LOAD_FAILED"},
      {"plan_rpc_err", [](Error e) { return rpc::plan_rpc_err(std::move(e)); },
       err("PLAN_NOT_FOUND", ""), 1015, "PLAN_NOT_FOUND"},
      {"plan_rpc_err", [](Error e) { return rpc::plan_rpc_err(std::move(e)); },
       err("NOT_FOUND", "PLAN_X"), 1015, "PLAN_INTERNAL"},
      {"session_configure_err", rpc::session_configure_err, err("PLAN_ALREADY_ACTIVE", ""), 1015,
       "PLAN_ALREADY_ACTIVE"},
      {"session_configure_err", rpc::session_configure_err, err("INVALID_PARAMS", "mode"), 1002,
       "INVALID_PARAMS"},
      {"subagent_err", rpc::subagent_err, err("SUBAGENT_INVALID", "name"), 1017,
       "SUBAGENT_INVALID"},
      {"provider_rpc_err", rpc::provider_rpc_err, err("MODEL_ALIAS_TOO_LONG", "alias"), 1002,
       "MODEL_ALIAS_TOO_LONG"},
      {"provider_rpc_err", rpc::provider_rpc_err, err("MODEL_ALIAS_TOO_LONG", ""), 1000,
       "INTERNAL"},
      {"plugin_session_rpc_err", rpc::plugin_session_rpc_err, err("RATE_LIMITED", "slow"), 1006,
       "RATE_LIMITED"},
      {"plugin_session_rpc_err", rpc::plugin_session_rpc_err, err("SOMETHING_ELSE", "x"), 1000,
       "SOMETHING_ELSE"},
      {"plugin_session_rpc_err", rpc::plugin_session_rpc_err, err("CONFLICT", ""), 1000,
       "INTERNAL"},
      {"session_collaboration_rpc_err", rpc::session_collaboration_rpc_err, err("AGENT_BUSY", ""),
       1008, "AGENT_BUSY"},
      {"session_collaboration_rpc_err", rpc::session_collaboration_rpc_err,
       err("PERMISSION_DENIED", "not yours"), 1003, "PERMISSION_DENIED"},
      {"config_sync_rpc_err", [](Error e) { return rpc::config_sync_rpc_err(e); },
       err("CONFIG_SYNC_LOCKED", "vault"), 1001, "CONFIG_SYNC_LOCKED"},
      {"config_sync_rpc_err", [](Error e) { return rpc::config_sync_rpc_err(e); },
       err_coded("CONFIG_SYNC_NETWORK", "CONFIG_SYNC_NETWORK: down"), 1000, "CONFIG_SYNC_NETWORK"},
      {"truncate_err", rpc::truncate_err, err("NOT_FOUND", "session not found"), 1007, "NOT_FOUND"},
      {"truncate_err", rpc::truncate_err, err("PERMISSION_DENIED", "x"), 1000, "INTERNAL"},
      {"turn_queue_err", rpc::turn_queue_err, err("QUEUE_FULL", ""), 1008, "AGENT_BUSY"},
      {"turn_queue_err", rpc::turn_queue_err, err("IDEMPOTENCY_CONFLICT", "described"), 1000,
       "INTERNAL"},
      {"turn_queue_err", rpc::turn_queue_err,
       err_coded("SESSION_NOT_FOUND", "session not found: s"), 1007, "SESSION_NOT_FOUND"},
      {"turn_prioritize_err", rpc::turn_prioritize_err, err("ALREADY_PRIORITIZED", ""), 1008,
       "CONFLICT"},
      {"permission_answer_err", rpc::permission_answer_err, err("NOT_FOUND", ""), 1007,
       "NOT_FOUND"},
      {"scope_err", rpc::scope_err, err("MCP_INVALID", "CAPABILITY_INVALID inside"), 1015,
       "MCP_INVALID"},
      {"skill_err", rpc::skill_err, err("SKILL_LIMIT_EXCEEDED", "too large"), 1000, "INTERNAL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " on " + c.e.code + " \"" + c.e.message + "\"");
    rpc::JsonRpcError e = c.map(c.e);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.e.message);
    ASSERT_TRUE(e.error_code.has_value());
    EXPECT_EQ(*e.error_code, c.word);
  }
}

// Errors without a code keep the answers the new families gave from their text.
TEST(Mappers, UncodedErrorsOfTheNewFamilies) {
  check_table("turn_queue_err", rpc::turn_queue_err,
              {
                  {"IDEMPOTENCY_CONFLICT", 1008, "IDEMPOTENCY_CONFLICT"},
                  {"QUEUE_FULL", 1008, "AGENT_BUSY"},
                  {"session not found: s", 1007, "SESSION_NOT_FOUND"},
                  {"QUEUE_FULL: x", 1000, "INTERNAL"},
              });
  check_table("permission_answer_err", rpc::permission_answer_err,
              {
                  {"NOT_FOUND", 1007, "NOT_FOUND"},
                  {"database is locked", 1000, "INTERNAL"},  // a library's text is no word
                  {"LOCKED", 1000, "LOCKED"},
              });
  check_table("session_configure_err", rpc::session_configure_err,
              {
                  {"PLAN_X", 1015, "PLAN_X"},
                  {"PLAN_X: y", 1015, "PLAN_X:"},
                  {"bad mode", 1002, "INVALID_PARAMS"},
              });
}

// An errorCode is a word of the error table or a code word a family keeps, never a library's or
// the system's text.
TEST(Mappers, ConfigSyncNeverSendsALibrarysMessageAsItsWord) {
  check_table("config_sync_rpc_err", [](Error e) { return rpc::config_sync_rpc_err(e); },
              {
                  {"[json.exception.parse_error.101] parse error at line 1, column 1: syntax "
                   "error while parsing value - invalid literal; last read: 'x'",
                   1000, "INTERNAL"},
                  {"read stored configuration: unexpected end", 1000, "INTERNAL"},
                  {"CONFIG_SYNC_OFFLINE: down", 1000, "CONFIG_SYNC_OFFLINE"},
                  {" CONFIG_SYNC_INVALID : x", 1002, "CONFIG_SYNC_INVALID"},
              });
}

// The failure of a system or SQLite call reaches the answer with its cause after the context;
// other failures keep their outermost text alone, and the word is still decided by it.
TEST(Mappers, TheCauseOfAFailedCallReachesTheMessage) {
  auto os = [](int e, std::string text) {
    Error out = err(std::move(text));
    out.os_errno = e;
    return out;
  };
  auto sqlite = [](int code, std::string text) {
    Error out = err(std::move(text));
    out.sqlite_code = code;
    return out;
  };
  struct Case {
    std::string name;
    Error e;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"append on a full disk",
       os(28, "No space left on device (os error 28)").context("append transcript /r/s.jsonl"),
       "append transcript /r/s.jsonl: No space left on device (os error 28)"},
      {"sync under an append",
       os(28, "No space left on device (os error 28)")
           .context("flush /r/s.jsonl")
           .context("append transcript /r/s.jsonl"),
       "append transcript /r/s.jsonl: flush /r/s.jsonl: No space left on device (os error 28)"},
      {"the database log", sqlite(13, "database or disk is full").context("write the database log"),
       "write the database log: database or disk is full"},
      {"a bare cause", os(5, "Input/output error (os error 5)"),
       "Input/output error (os error 5)"},
      {"a cause already in the text",
       os(28, "No space left on device (os error 28)")
           .context("write x: No space left on device (os error 28)"),
       "write x: No space left on device (os error 28)"},
      {"not a system failure", err("missing field `x`").context("read settings"),
       "read settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown_text(c.e), c.message);
    EXPECT_EQ(rpc::internal(c.e).message, c.message);
    EXPECT_EQ(rpc::truncate_err(c.e).message, c.message);
    EXPECT_EQ(*rpc::truncate_err(c.e).error_code, "INTERNAL");
    EXPECT_EQ(rpc::plugin_session_rpc_err(c.e).message, c.message);
  }
  // The word comes from the outermost text, whatever the cause says.
  Error coded = os(28, "NOT_FOUND: x").context("NOT_FOUND: session s");
  EXPECT_EQ(rpc::truncate_err(coded).code, 1007);
  EXPECT_EQ(rpc::truncate_err(coded).message, "NOT_FOUND: session s: NOT_FOUND: x");
}

}  // namespace

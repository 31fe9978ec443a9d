#include "turn/permissions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "text/uuid.h"

namespace permissions_test {

namespace {

using json = nlohmann::json;
using permissions::AutoDecisionInput;
using permissions::PermissionDecision;
using permissions::PermissionManager;
using permissions::Risk;
using permissions::SessionGrants;

constexpr auto kOnce = PermissionDecision::AllowOnce;
constexpr auto kSession = PermissionDecision::AllowSession;
constexpr auto kDeny = PermissionDecision::Deny;
constexpr std::optional<PermissionDecision> kAsk = std::nullopt;

// --- risk, plan list, reasons, refusal codes ---

TEST(PermissionRules, RiskTable) {
  struct Case {
    const char* tool;
    std::optional<std::string_view> declared;
    Risk risk;
  } cases[] = {
      {"Read", std::nullopt, Risk::Low},
      {"Glob", std::nullopt, Risk::Low},
      {"Grep", "high", Risk::Low},  // a declared risk only counts for plug-in tools
      {"TodoWrite", std::nullopt, Risk::Low},
      {"ScheduledTaskList", std::nullopt, Risk::Low},
      {"Edit", "low", Risk::High},
      {"Write", std::nullopt, Risk::High},
      {"Bash", std::nullopt, Risk::High},
      {"ComputerUse", std::nullopt, Risk::High},
      {"GenerateImages", std::nullopt, Risk::High},
      {"plugin_x", "high", Risk::High},
      {"plugin_x", "low", Risk::Low},
      {"plugin_x", "HIGH", Risk::Medium},  // compared exactly
      {"plugin_x", "Low", Risk::Medium},
      {"plugin_x", "", Risk::Medium},
      {"plugin_x", std::nullopt, Risk::Medium},
      {"plugin_", "low", Risk::Low},  // the bare prefix is a plug-in name
      {"mcp_search", "low", Risk::Medium},
      {"BrowserPreview", std::nullopt, Risk::Medium},
      {"new_context", std::nullopt, Risk::Medium},
      {"read", std::nullopt, Risk::Medium},  // names are case-sensitive
      {"Plugin_x", "low", Risk::Medium},
      {"", std::nullopt, Risk::Medium},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionManager::tool_risk_with_declared(c.tool, c.declared), c.risk)
        << c.tool << " declared " << (c.declared ? *c.declared : "<none>");
  }
  EXPECT_EQ(permissions::to_string(Risk::Low), "low");
  EXPECT_EQ(permissions::to_string(Risk::Medium), "medium");
  EXPECT_EQ(permissions::to_string(Risk::High), "high");
}

TEST(PermissionRules, PlanListReasonAndRefusalCodes) {
  for (const char* t : {"BrowserPreview", "new_context", "Read", "Glob", "Grep", "Bash"})
    EXPECT_TRUE(PermissionManager::plan_mode_allows(t)) << t;
  for (const char* t : {"Edit", "Write", "TodoWrite", "plugin_x", "mcp_x", "bash", ""})
    EXPECT_FALSE(PermissionManager::plan_mode_allows(t)) << t;

  struct ReasonCase {
    const char* tool;
    bool external;
    const char* reason;
  } reasons[] = {
      {"Read", true, "Accesses a path outside the session workspace"},
      {"Edit", true, "Accesses a path outside the session workspace"},
      {"Edit", false, "Modifies files in your workspace"},
      {"Write", false, "Modifies files in your workspace"},
      {"Bash", false, "Runs a shell command in your workspace"},
      {"mcp_search", false, "MCP server tool requires approval"},
      {"mcp_", false, "MCP server tool requires approval"},
      {"plugin_x", false, "Plugin-provided tool requires approval"},
      {"ComputerUse", false, "High-risk tool requires approval"},
      {"mcp", false, "High-risk tool requires approval"},
  };
  for (const auto& c : reasons)
    EXPECT_EQ(permissions::reason_for(c.tool, c.external), c.reason) << c.tool;

  struct CodeCase {
    const char* mode;
    const char* tool;
    bool aborted;
    const char* code;
  } codes[] = {
      {"plan", "Edit", true, "TOOL_ABORTED"},
      {"agent", "Bash", true, "TOOL_ABORTED"},
      {"plan", "Edit", false, "EDIT_DISABLED_IN_PLAN"},
      {"goal", "Write", false, "WRITE_DISABLED_IN_PLAN"},
      {"goal", "plugin_x", false, "PLUGIN_DISABLED_IN_PLAN"},
      {"plan", "TodoWrite", false, "TOOL_DISABLED_IN_PLAN"},
      {"plan", "Read", false, "TOOL_DENIED"},  // on the plan list: a plain denial
      {"plan", "Bash", false, "TOOL_DENIED"},
      {"agent", "Edit", false, "TOOL_DENIED"},
      {"Plan", "Edit", false, "TOOL_DENIED"},  // modes compare exactly
  };
  for (const auto& c : codes)
    EXPECT_EQ(permissions::denial_code(c.mode, c.tool, c.aborted), c.code)
        << c.mode << " " << c.tool;
}

// --- the automatic decision ---

TEST(PermissionRules, AutomaticDecisionTable) {
  const std::vector<std::string> none_safe;
  const std::vector<std::string> one_safe{"read-only"};
  enum Safe { kAbsent, kEmpty, kOne };
  struct Case {
    const char* session_mode;
    const char* tool;
    std::optional<std::string_view> declared;
    Safe safe;
    bool external;
    const char* perm;
    bool granted;
    std::optional<PermissionDecision> want;
  } cases[] = {
      // The plan and goal gate comes first, whatever the permission mode or the grants.
      {"plan", "Edit", {}, kAbsent, false, "auto", true, kDeny},
      {"plan", "Read", {}, kAbsent, false, "auto", false, kOnce},
      {"goal", "TodoWrite", {}, kAbsent, false, "auto", false, kDeny},  // low risk, not listed
      {"plan", "plugin_x", "low", kAbsent, false, "ask", false, kDeny},
      {"plan", "plugin_x", "low", kEmpty, false, "ask", false, kDeny},
      {"plan", "plugin_x", "low", kOne, false, "ask", false, kOnce},
      {"goal", "plugin_x", {}, kOne, false, "ask", false, kAsk},  // passed the gate, medium
      {"plan", "mcp_x", {}, kOne, false, "auto", false, kDeny},   // only plug-in tools
      {"plan", "Bash", {}, kAbsent, false, "ask", false, kAsk},
      {"plan", "Bash", {}, kAbsent, false, "auto", false, kOnce},
      {"plan", "Bash", {}, kAbsent, false, "ask", true, kSession},
      {"plan", "Read", {}, kAbsent, true, "ask", false, kAsk},
      {"agent", "Edit", {}, kAbsent, false, "ask", false, kAsk},  // the gate is plan/goal only
      {"Plan", "Edit", {}, kAbsent, false, "accept-edits", false, kOnce},
      // External paths: only "auto" or a grant decide; risk is not consulted.
      {"agent", "Read", {}, kAbsent, true, "ask", false, kAsk},
      {"agent", "Read", {}, kAbsent, true, "auto", false, kOnce},
      {"agent", "Read", {}, kAbsent, true, "ask", true, kSession},
      {"agent", "Write", {}, kAbsent, true, "accept-edits", false, kAsk},
      {"agent", "Write", {}, kAbsent, true, "accept-edits", true, kSession},
      {"agent", "Bash", {}, kAbsent, true, "auto", true, kOnce},
      // Inside the workspace.
      {"agent", "Read", {}, kAbsent, false, "ask", false, kOnce},
      {"agent", "TodoWrite", {}, kAbsent, false, "ask", false, kOnce},
      {"agent", "Edit", {}, kAbsent, false, "accept-edits", false, kOnce},
      {"agent", "Write", {}, kAbsent, false, "accept-edits", true, kOnce},
      {"agent", "Bash", {}, kAbsent, false, "accept-edits", false, kAsk},
      {"agent", "Bash", {}, kAbsent, false, "accept-edits", true, kSession},
      {"agent", "Bash", {}, kAbsent, false, "auto", false, kOnce},
      {"agent", "Bash", {}, kAbsent, false, "ask", false, kAsk},
      {"agent", "Bash", {}, kAbsent, false, "ask", true, kSession},
      {"agent", "mcp_search", {}, kAbsent, false, "ask", false, kAsk},
      {"agent", "plugin_x", "low", kAbsent, false, "ask", false, kOnce},
      {"agent", "plugin_x", "LOW", kAbsent, false, "ask", false, kAsk},
      {"agent", "Glob", "high", kAbsent, false, "ask", false, kOnce},
      {"agent", "Edit", {}, kAbsent, false, "bogus", false, kAsk},  // unknown mode acts as ask
      {"agent", "Edit", {}, kAbsent, false, "Auto", false, kAsk},
  };
  for (const auto& c : cases) {
    SessionGrants grants;
    grants["other"] = {c.tool};  // another session's grant never counts
    if (c.granted) permissions::record_session_grant(grants, "s1", c.tool);
    AutoDecisionInput in{.session_id = "s1",
                         .tool_name = c.tool,
                         .session_mode = c.session_mode,
                         .permission_mode = c.perm,
                         .declared_risk = c.declared,
                         .plan_safe_actions = c.safe == kAbsent  ? nullptr
                                              : c.safe == kEmpty ? &none_safe
                                                                 : &one_safe,
                         .external_path = c.external};
    EXPECT_EQ(PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(in, grants),
              c.want)
        << c.session_mode << " " << c.tool << " external=" << c.external << " mode=" << c.perm
        << " granted=" << c.granted;
  }
}

TEST(PermissionRules, GrantsAreAppendedEveryTimeAndKeptPerSession) {
  SessionGrants grants;
  AutoDecisionInput in{.session_id = "S",
                       .tool_name = "Bash",
                       .session_mode = "agent",
                       .permission_mode = "ask",
                       .declared_risk = std::nullopt,
                       .plan_safe_actions = nullptr,
                       .external_path = false};
  EXPECT_EQ(PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(in, grants),
            kAsk);
  // The user answers allow-session; the next call is decided from the grant and recorded again.
  permissions::record_session_grant(grants, "S", "Bash");
  EXPECT_EQ(PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(in, grants),
            kSession);
  permissions::record_session_grant(grants, "S", "Bash");
  EXPECT_EQ(grants.at("S"), (std::vector<std::string>{"Bash", "Bash"}));
  AutoDecisionInput other = in;
  other.session_id = "T";
  EXPECT_EQ(
      PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(other, grants),
      kAsk);
  grants.erase("S");  // permissions.clearSessionGrants
  EXPECT_EQ(PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(in, grants),
            kAsk);
}

TEST(PermissionRules, LeavingTheShellSandboxIsAlwaysAskedAndDeniedInPlanMode) {
  SessionGrants grants;
  permissions::record_session_grant(grants, "S", "Bash");
  for (const char* perm : {"ask", "accept-edits", "auto"}) {
    for (const char* mode : {"agent", "plan", "goal"}) {
      AutoDecisionInput in{.session_id = "S",
                           .tool_name = "Bash",
                           .session_mode = mode,
                           .permission_mode = perm,
                           .declared_risk = std::nullopt,
                           .plan_safe_actions = nullptr,
                           .external_path = false,
                           .leaves_sandbox = true};
      const bool contract = std::string_view(mode) != "agent";
      // Neither "auto" nor the session's grant of Bash decides it.
      EXPECT_EQ(PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(in, grants),
                contract ? std::optional<PermissionDecision>(PermissionDecision::Deny) : kAsk)
          << perm << " " << mode;
    }
  }
}

// A file tool touching what the shell sandbox confines: the user is asked whatever the mode,
// the tool's risk, an external path or a grant says; plan and goal sessions deny it.
TEST(PermissionRules, ConfinedFileToolCallsAreAlwaysAskedAndDeniedInPlanMode) {
  SessionGrants grants;
  for (const char* tool : {"Read", "Glob", "Grep", "Write", "Edit"})
    permissions::record_session_grant(grants, "S", tool);
  for (const char* tool : {"Read", "Glob", "Grep", "Write", "Edit"}) {
    for (const char* perm : {"ask", "accept-edits", "auto"}) {
      for (const char* mode : {"agent", "plan", "goal"}) {
        for (bool external : {false, true}) {
          AutoDecisionInput in{.session_id = "S",
                               .tool_name = tool,
                               .session_mode = mode,
                               .permission_mode = perm,
                               .declared_risk = std::nullopt,
                               .plan_safe_actions = nullptr,
                               .external_path = external,
                               .leaves_sandbox = false,
                               .confined = true};
          const bool contract = std::string_view(mode) != "agent";
          EXPECT_EQ(
              PermissionManager::evaluate_auto_with_permission_mode_and_risk_and_path(in, grants),
              contract ? std::optional<PermissionDecision>(PermissionDecision::Deny) : kAsk)
              << tool << " " << perm << " " << mode << " " << external;
        }
      }
    }
  }
}

TEST(PermissionRequests, ConfinedPathsAreAnnounced) {
  PermissionManager m;
  auto created = m.create_request_with_risk_and_shell(
      json{{"path", ".git/config"}}, "S", "T", "Write", "why", std::nullopt, std::nullopt,
      {{"/w/.git/config", tools::confinement::Access::kWrite, "git"}});
  const json out = permissions::to_json(created.request);
  EXPECT_EQ(out["confined"],
            json::parse(R"([{"access":"write","kind":"git","path":"/w/.git/config"}])"));
  auto plain = m.create_request_with_risk_and_shell(json{{"path", "a"}}, "S", "U", "Write", "why",
                                                    std::nullopt, std::nullopt);
  EXPECT_FALSE(permissions::to_json(plain.request).contains("confined"));
  // Listed as announced.
  for (const auto& pending : m.pending_requests("S"))
    EXPECT_EQ(permissions::to_json(pending).contains("confined"),
              pending.request.tool_call_id == "T");
}

// --- preview ---

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(PermissionPreview, CutsLongStringsByCharacters) {
  using permissions::preview_value;
  EXPECT_EQ(preview_value(json(repeat("a", 2000))), json(repeat("a", 2000)));
  EXPECT_EQ(preview_value(json(repeat("a", 2001))),
            json(repeat("a", 2000) + "\u2026 (+1 chars)"));
  EXPECT_EQ(preview_value(json(repeat("a", 5000))),
            json(repeat("a", 2000) + "\u2026 (+3000 chars)"));
  // Characters, not bytes: 2000 two-byte letters stay, 2002 are cut after 2000 letters.
  EXPECT_EQ(preview_value(json(repeat("\u00e9", 2000))), json(repeat("\u00e9", 2000)));
  EXPECT_EQ(preview_value(json(repeat("\u00e9", 2002))),
            json(repeat("\u00e9", 2000) + "\u2026 (+2 chars)"));
  EXPECT_EQ(preview_value(json(repeat("\U0001F600", 2001))),
            json(repeat("\U0001F600", 2000) + "\u2026 (+1 chars)"));

  json args = {{"b", {1, 2.5, nullptr, true, {{"deep", repeat("x", 2001)}}}},
               {"a", "short"},
               {"n", -7},
               {"u", 18446744073709551615ULL}};
  json want = {{"b", {1, 2.5, nullptr, true, {{"deep", repeat("x", 2000) + "\u2026 (+1 chars)"}}}},
               {"a", "short"},
               {"n", -7},
               {"u", 18446744073709551615ULL}};
  json got = preview_value(args);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(got["b"][1].is_number_float());  // number kinds are kept apart
  EXPECT_TRUE(got["u"].is_number_unsigned());
  EXPECT_EQ(preview_value(json::array()), json::array());
  EXPECT_EQ(preview_value(json::object()), json::object());
  EXPECT_EQ(preview_value(json(nullptr)), json(nullptr));
}

// --- requests ---

PermissionManager::Created ask(PermissionManager& m, const std::string& session,
                               const std::string& call, const std::string& tool = "Bash",
                               std::optional<std::string> shell = std::nullopt,
                               json args = json::object()) {
  return m.create_request_with_risk_and_shell(args, session, call, tool,
                                              std::string(permissions::reason_for(tool, false)),
                                              std::nullopt, std::move(shell));
}

TEST(PermissionManagerRequests, CreateFillsTheRequest) {
  PermissionManager m;
  auto created = m.create_request_with_risk_and_shell(
      json{{"cmd", repeat("z", 2001)}}, "s1", "call-1", "plugin_x", "Plugin-provided tool "
      "requires approval", "low", std::nullopt);
  const auto& r = created.request;
  EXPECT_TRUE(text::is_uuid_v4_text(r.request_id)) << r.request_id;
  EXPECT_EQ(r.risk, Risk::Low);
  EXPECT_EQ(r.args_preview["cmd"], json(repeat("z", 2000) + "\u2026 (+1 chars)"));
  json j = permissions::to_json(r);
  EXPECT_EQ(j.dump(), json({{"requestId", r.request_id},
                            {"sessionId", "s1"},
                            {"toolCallId", "call-1"},
                            {"toolName", "plugin_x"},
                            {"risk", "low"},
                            {"argsPreview", r.args_preview},
                            {"reason", "Plugin-provided tool requires approval"}})
                          .dump());
  EXPECT_FALSE(j.contains("commandShellId"));

  auto bash = ask(m, "s1", "call-2", "Bash", "bash");
  json b = permissions::to_json(bash.request);
  EXPECT_EQ(b["commandShellId"], "bash");
  EXPECT_EQ(b["risk"], "high");
  auto listed = m.pending_requests(std::nullopt);
  ASSERT_EQ(listed.size(), 2u);
  json p = permissions::to_json(listed[1]);
  EXPECT_EQ(p["requestId"], bash.request.request_id);
  ASSERT_TRUE(p["createdAt"].is_string());
  const std::string at = p["createdAt"];
  EXPECT_EQ(at.size(), 24u) << at;  // 2026-12-13T23:00:00.000Z
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_NE(ask(m, "s1", "c3").request.request_id, bash.request.request_id);
}

TEST(PermissionManagerRequests, ListsInCreationOrderPerSessionOrAll) {
  PermissionManager m;
  std::vector<PermissionManager::Created> keep;
  std::vector<std::string> ids;
  // Many requests fall in the same millisecond: the sequence number keeps their order.
  for (int i = 0; i < 50; ++i) {
    keep.push_back(ask(m, i % 2 ? "odd" : "even", "c" + std::to_string(i)));
    ids.push_back(keep.back().request.request_id);
  }
  auto all = m.pending_requests(std::nullopt);
  ASSERT_EQ(all.size(), 50u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].request.request_id, ids[i]) << i;
  auto odd = m.pending_requests("odd");
  ASSERT_EQ(odd.size(), 25u);
  for (size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(odd[i].request.request_id, ids[2 * i + 1]);
  EXPECT_TRUE(m.pending_requests("nobody").empty());
}

TEST(PermissionManagerRequests, ResolveDeliversOnceThenNotFound) {
  PermissionManager m;
  auto a = ask(m, "s1", "c1");
  std::optional<PermissionDecision> got;
  std::thread waiter([&] { got = a.answer.recv(); });
  ASSERT_TRUE(m.resolve(a.request.request_id, kSession).has_value());
  waiter.join();
  EXPECT_EQ(got, kSession);
  auto again = m.resolve(a.request.request_id, kOnce);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "NOT_FOUND");
  EXPECT_EQ(m.resolve("no-such-id", kDeny).error().message, "NOT_FOUND");
  EXPECT_TRUE(m.pending_requests(std::nullopt).empty());
}

TEST(PermissionManagerRequests, CancelForToolDeniesTheOldestOfThePair) {
  PermissionManager m;
  auto first = ask(m, "s1", "c1");
  auto second = ask(m, "s1", "c1");
  auto other = ask(m, "s1", "c2");
  EXPECT_TRUE(m.cancel_for_tool("s1", "c1"));
  EXPECT_EQ(first.answer.try_recv().value(), kDeny);
  EXPECT_EQ(second.answer.try_recv().error(), runtime::RecvError::kEmpty);
  EXPECT_TRUE(m.cancel_for_tool("s1", "c1"));
  EXPECT_EQ(second.answer.try_recv().value(), kDeny);
  EXPECT_FALSE(m.cancel_for_tool("s1", "c1"));
  EXPECT_FALSE(m.cancel_for_tool("S1", "c2"));
  EXPECT_EQ(other.answer.try_recv().error(), runtime::RecvError::kEmpty);
  auto listed = m.pending_requests(std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].request.request_id, other.request.request_id);
}

TEST(PermissionManagerRequests, ClosedChannelReadsAsNoAnswer) {
  // A request dropped without an answer (here: the whole manager) closes the waiter's channel;
  // the caller treats that as a denial.
  runtime::OneShotReceiver<PermissionDecision> rx;
  {
    PermissionManager m;
    rx = ask(m, "s1", "c1").answer;
  }
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv().value_or(kDeny), kDeny);
}

TEST(PermissionManagerRequests, AbandonedWaitersAreDroppedAtTheNextOperation) {
  PermissionManager m;
  auto live = ask(m, "s1", "live");
  std::string gone_id;
  {
    auto gone = ask(m, "s1", "gone");
    gone_id = gone.request.request_id;
  }  // its call's request budget ran out and the waiter unwound
  auto listed = m.pending_requests("s1");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].request.request_id, live.request.request_id);
  EXPECT_EQ(m.resolve(gone_id, kOnce).error().message, "NOT_FOUND");

  // A waiter that leaves in another thread is noticed as well.
  auto later = ask(m, "s2", "c");
  std::thread([rx = std::move(later.answer)]() mutable { rx.close(); }).join();
  EXPECT_FALSE(m.cancel_for_tool("s2", "c"));
  EXPECT_EQ(m.size(), 1u);
  ASSERT_TRUE(m.resolve(live.request.request_id, kOnce).has_value());
  EXPECT_EQ(live.answer.try_recv().value(), kOnce);
}

TEST(PermissionManagerRequests, DecisionWords) {
  for (auto d : {kOnce, kSession, kDeny})
    EXPECT_EQ(permissions::parse_decision(permissions::to_string(d)), d);
  for (const char* w : {"Deny", "allow", "", "allow_once", "allow-once "})
    EXPECT_FALSE(permissions::parse_decision(w).has_value()) << w;
}

}  // namespace

}  // namespace permissions_test

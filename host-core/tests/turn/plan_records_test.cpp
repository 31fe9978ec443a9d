// Plan records and their small rules: kinds, the permission modes an approval may choose, the
// execution derived from a proposal, and the keys an execution is written with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json/writer.h"
#include "sessions/plans/approval.h"
#include "turn/plans/execution.h"
#include "sessions/plans/model.h"

namespace {

using plans::model::PlanProposal;

TEST(PlanRecords, KindsAndApprovalPermissionModesAreExactWords) {
  struct Case {
    std::string text;
    bool kind, mode;
  } cases[] = {{"plan", true, false},     {"goal", true, false},   {"Plan", false, false},
               {" plan", false, false},   {"goal ", false, false}, {"", false, false},
               {"ask", false, true},      {"auto", false, true},   {"accept-edits", false, true},
               {"inherit", false, false}, {"Ask", false, false},   {"auto ", false, false}};
  for (const auto& c : cases) {
    auto kind = plans::model::normalize_kind(c.text);
    EXPECT_EQ(kind.has_value(), c.kind) << c.text;
    if (kind) {
      EXPECT_EQ(*kind, c.text);
    }
    EXPECT_EQ(plans::approval::valid_permission_mode(c.text), c.mode) << c.text;
  }
  EXPECT_EQ(plans::approval::plan_error("PLAN_NOT_FOUND").message, "PLAN_NOT_FOUND");
}

PlanProposal approved() {
  PlanProposal p;
  p.id = "p";
  p.session_id = "s";
  p.turn_id = "t";
  p.tool_call_id = "c";
  p.kind = "goal";
  p.plan = p.markdown = "# Goal";
  p.title = "Title";
  p.question = "Go?";
  p.status = "approved";
  p.action = "approve";
  p.target_permission_mode = "auto";
  p.artifact = plans::model::PlanArtifact{".tarn/goal/x.md", "ab", 6};
  p.execution_id = "e";
  p.execution_state = "queued";
  p.version = 2;
  return p;
}

TEST(PlanRecords, AnExecutionNeedsEveryPartOfIt) {
  auto e = plans::execution::execution_from_proposal(approved());
  ASSERT_TRUE(e);
  EXPECT_EQ(json::to_compact(plans::model::to_json(*e)),
            R"({"artifact":{"relativePath":".tarn/goal/x.md","sha256":"ab","sizeBytes":6},)"
            R"("id":"e","kind":"goal","plan":"# Goal","proposalId":"p","question":"Go?",)"
            R"("sessionId":"s","state":"queued","targetPermissionMode":"auto","title":"Title"})");
  auto r = plans::execution::resolution_from_proposal(approved());
  EXPECT_EQ(r.status, "approved");
  EXPECT_EQ(r.action, "approve");
  EXPECT_EQ(r.target_permission_mode, "auto");
  EXPECT_EQ(r.execution, e);

  struct Case {
    const char* name;
    void (*remove)(PlanProposal&);
  } cases[] = {
      {"no execution id", [](PlanProposal& p) { p.execution_id.reset(); }},
      {"no execution state", [](PlanProposal& p) { p.execution_state.reset(); }},
      {"no artifact", [](PlanProposal& p) { p.artifact.reset(); }},
      {"no target", [](PlanProposal& p) { p.target_permission_mode.reset(); }},
  };
  for (const auto& c : cases) {
    PlanProposal p = approved();
    c.remove(p);
    EXPECT_FALSE(plans::execution::execution_from_proposal(p)) << c.name;
    EXPECT_FALSE(plans::execution::resolution_from_proposal(p).execution) << c.name;
  }
  // A pending or rejected proposal carries none of them.
  PlanProposal pending = approved();
  pending.status = "pending";
  pending.action.reset();
  pending.target_permission_mode.reset();
  pending.execution_id.reset();
  pending.execution_state.reset();
  EXPECT_FALSE(plans::execution::execution_from_proposal(pending));
}

}  // namespace

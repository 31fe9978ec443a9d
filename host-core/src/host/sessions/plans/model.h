// Plan records: a submitted plan or goal proposal as the desktop sees it, the markdown file it
// was saved to, the execution of an approved proposal, one entry of a session's plan history,
// the outcome of a decision, and the inputs of the plan manager (manager.h).
//
// Each record becomes a generic JSON object, so its keys reach the desktop in ascending byte
// order. Optional fields are left out while absent, never written as null.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace plans::model {

// The saved markdown file of a proposal.
struct PlanArtifact {
  std::string relative_path;  // "relativePath": from the workspace root, forward slashes
  std::string sha256;         // lower-case hex of the file's SHA-256
  uint64_t size_bytes = 0;    // "sizeBytes"

  bool operator==(const PlanArtifact&) const = default;
};

// One row of `plan_approvals`.
struct PlanProposal {
  std::string id;  // request_id
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string kind;      // "plan" or "goal"; a null column reads as "plan"
  std::string plan;      // plan_json, also written under "markdown"
  std::string markdown;  // the same text as `plan`
  std::string title;
  std::string question;
  std::string status;
  std::string created_at;  // RFC 3339 with milliseconds and Z
  std::string updated_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> resolved_at;
  std::optional<std::string> action;
  std::optional<std::string> target_permission_mode;
  std::optional<std::string> error_code;
  std::optional<PlanArtifact> artifact;  // only when all three artifact columns are set
  int64_t version = 1;
  std::optional<std::string> execution_id;
  std::optional<std::string> execution_state;

  bool operator==(const PlanProposal&) const = default;
};

// A proposal with whether a later proposal of the same session and kind exists.
struct PlanHistoryEntry {
  PlanProposal proposal;
  bool superseded = false;

  bool operator==(const PlanHistoryEntry&) const = default;
};

// The execution of an approved proposal.
struct PlanExecution {
  std::string id;  // the execution id
  std::string proposal_id;
  std::string session_id;
  std::string kind;
  std::string plan;
  std::string title;
  std::string question;
  PlanArtifact artifact;
  std::string target_permission_mode;
  std::string state;  // "queued", "running", "completed" or "interrupted"

  bool operator==(const PlanExecution&) const = default;
};

// The outcome of a decision (not written as a whole).
struct PlanResolution {
  std::string status;  // a copy of the proposal's status
  PlanProposal proposal;
  std::optional<std::string> action;
  std::optional<std::string> target_permission_mode;
  std::optional<PlanExecution> execution;
};

// A proposal submitted for a tool call of a running turn.
struct PlanSubmitInput {
  std::string workspace;  // the session's workspace folder, as the dispatcher resolved it
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string kind;
  std::string title;
  std::string markdown;
  std::string question;
};

// The user's decision on a proposal.
struct PlanResolveInput {
  std::optional<int64_t> version;  // the version the desktop saw, when it says
  std::string proposal_id;
  std::string session_id;
  std::string turn_id;
  std::string tool_call_id;
  std::string action;                                 // "approve" or "reject"
  std::optional<std::string> workspace;               // needed to approve
  std::optional<std::string> target_permission_mode;  // needed to approve
};

// Exactly "plan" or "goal"; any other text (another case, surrounding blanks) gives none.
std::optional<std::string> normalize_kind(std::string_view kind);

nlohmann::json to_json(const PlanArtifact& a);
nlohmann::json to_json(const PlanProposal& p);
// {"proposal": ..., "superseded": ...}, both always.
nlohmann::json to_json(const PlanHistoryEntry& e);
nlohmann::json to_json(const PlanExecution& e);

}  // namespace plans::model

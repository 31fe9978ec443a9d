#include "sessions/plans/model.h"

#include <nlohmann/json.hpp>

namespace plans::model {

std::optional<std::string> normalize_kind(std::string_view kind) {
  if (kind == "plan" || kind == "goal") return std::string(kind);
  return std::nullopt;
}

nlohmann::json to_json(const PlanArtifact& a) {
  return nlohmann::json{
      {"relativePath", a.relative_path}, {"sha256", a.sha256}, {"sizeBytes", a.size_bytes}};
}

nlohmann::json to_json(const PlanProposal& p) {
  nlohmann::json j = {{"id", p.id},
                      {"sessionId", p.session_id},
                      {"turnId", p.turn_id},
                      {"toolCallId", p.tool_call_id},
                      {"kind", p.kind},
                      {"plan", p.plan},
                      {"markdown", p.markdown},
                      {"title", p.title},
                      {"question", p.question},
                      {"status", p.status},
                      {"createdAt", p.created_at},
                      {"updatedAt", p.updated_at},
                      {"version", p.version}};
  auto put = [&j](const char* key, const std::optional<std::string>& v) {
    if (v) j[key] = *v;
  };
  put("expiresAt", p.expires_at);
  put("resolvedAt", p.resolved_at);
  put("action", p.action);
  put("targetPermissionMode", p.target_permission_mode);
  put("errorCode", p.error_code);
  if (p.artifact) j["artifact"] = to_json(*p.artifact);
  put("executionId", p.execution_id);
  put("executionState", p.execution_state);
  return j;
}

nlohmann::json to_json(const PlanHistoryEntry& e) {
  return nlohmann::json{{"proposal", to_json(e.proposal)}, {"superseded", e.superseded}};
}

nlohmann::json to_json(const PlanExecution& e) {
  return nlohmann::json{{"id", e.id},
                        {"proposalId", e.proposal_id},
                        {"sessionId", e.session_id},
                        {"kind", e.kind},
                        {"plan", e.plan},
                        {"title", e.title},
                        {"question", e.question},
                        {"artifact", to_json(e.artifact)},
                        {"targetPermissionMode", e.target_permission_mode},
                        {"state", e.state}};
}

}  // namespace plans::model

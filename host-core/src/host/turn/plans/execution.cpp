#include "turn/plans/execution.h"

namespace plans::execution {

std::optional<model::PlanExecution> execution_from_proposal(const model::PlanProposal& p) {
  if (!p.execution_id || !p.execution_state || !p.artifact || !p.target_permission_mode) {
    return std::nullopt;
  }
  return model::PlanExecution{.id = *p.execution_id,
                              .proposal_id = p.id,
                              .session_id = p.session_id,
                              .kind = p.kind,
                              .plan = p.plan,
                              .title = p.title,
                              .question = p.question,
                              .artifact = *p.artifact,
                              .target_permission_mode = *p.target_permission_mode,
                              .state = *p.execution_state};
}

model::PlanResolution resolution_from_proposal(const model::PlanProposal& p) {
  return model::PlanResolution{.status = p.status,
                               .proposal = p,
                               .action = p.action,
                               .target_permission_mode = p.target_permission_mode,
                               .execution = execution_from_proposal(p)};
}

}  // namespace plans::execution

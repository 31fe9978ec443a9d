#include "capabilities/agent_capabilities.h"

namespace agent_capabilities {

CapabilityState CapabilityState::load(const std::filesystem::path& data_root, std::string kind) {
  CapabilityState s;
  s.file_ = data_root / "agent-capabilities" / (kind + ".json");
  s.kind_ = std::move(kind);
  return s;
}

}  // namespace agent_capabilities

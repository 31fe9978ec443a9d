// Enable-state stores of agent capabilities (MCP servers, skills, subagents, built-in
// subagents), one per kind, kept in `agent-capabilities/<kind>.json` of the data root.
//
// Loading the stored values arrives with the capability subsystem; for now a store knows its
// kind and file and holds no values. Thread safety: none; reached under the state lock.
#pragma once

#include <filesystem>
#include <string>

namespace agent_capabilities {

class CapabilityState {
 public:
  // Never fails: an unreadable store is an empty one.
  static CapabilityState load(const std::filesystem::path& data_root, std::string kind);

  const std::string& kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::string kind_;
  std::filesystem::path file_;
};

}  // namespace agent_capabilities

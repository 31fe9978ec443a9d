// The tool budget: admission of concurrent tool calls. Only its default state and its snapshot
// are here so far; admission arrives with the tool pipeline.
//
// Thread safety: a shared handle with a lock of its own; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace tool_budget {

inline constexpr uint64_t kCapacity = 16;

struct Snapshot {
  uint64_t active = 0;
  uint64_t queued = 0;
  uint64_t total = kCapacity;
  uint64_t shell = 0;
  uint64_t reads = 0;
  uint64_t mutations = 0;
  uint64_t plugins = 0;
};

class ToolBudget {
 public:
  static std::shared_ptr<ToolBudget> create() { return std::make_shared<ToolBudget>(); }
  Snapshot snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return snapshot_;
  }

 private:
  mutable std::mutex mu_;
  Snapshot snapshot_;
};

}  // namespace tool_budget

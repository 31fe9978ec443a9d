#include "platform/faults.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace platform::faults {
namespace {

struct Fault {
  Op op;
  std::string path_part;
  int error;
};

std::atomic<bool> g_armed{false};
std::mutex g_mu;
std::vector<Fault>& faults() {
  static std::vector<Fault> v;
  return v;
}

}  // namespace

void arm(Op op, std::string path_part, int error) {
  std::lock_guard lock(g_mu);
  faults().push_back({op, std::move(path_part), error});
  g_armed.store(true, std::memory_order_relaxed);
}

void clear() {
  std::lock_guard lock(g_mu);
  faults().clear();
  g_armed.store(false, std::memory_order_relaxed);
}

std::optional<int> check(Op op, std::string_view path) {
  if (!g_armed.load(std::memory_order_relaxed)) return std::nullopt;
  std::lock_guard lock(g_mu);
  for (const auto& f : faults())
    if (f.op == op && path.find(f.path_part) != std::string_view::npos) return f.error;
  return std::nullopt;
}

}  // namespace platform::faults

#include "common/network_policy.h"

#include <nlohmann/json.hpp>

namespace network_policy {

std::atomic<bool> RELAXED{true};

namespace {

bool relaxed_from(const nlohmann::json* settings) {
  if (settings == nullptr || !settings->is_object()) return true;
  auto policy = settings->find("networkPolicy");
  if (policy == settings->end() || !policy->is_object()) return true;
  auto mode = policy->find("mode");
  if (mode != policy->end() && mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (m == "strict") return false;
    if (m == "relaxed") return true;
  }
  auto allow = policy->find("allowInsecureUserEndpoints");
  if (allow != policy->end() && allow->is_boolean()) return allow->get<bool>();
  return true;
}

}  // namespace

void apply_from_settings(const nlohmann::json* settings) {
  RELAXED.store(relaxed_from(settings), std::memory_order_release);
}

}  // namespace network_policy

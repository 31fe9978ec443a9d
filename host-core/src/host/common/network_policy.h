// Network policy: one process-wide flag. Relaxed (true) allows user-configured endpoints that
// are not secure; strict (false) does not. Set at start-up and after every settings change,
// read by configuration sync. An atomic: any thread reads or writes it without a lock and
// sees either the old or the new value.
#pragma once

#include <atomic>
#include <nlohmann/json_fwd.hpp>

namespace network_policy {

extern std::atomic<bool> RELAXED;  // initially true

inline bool relaxed() { return RELAXED.load(std::memory_order_acquire); }

// From a settings value (nullptr: no settings): true when there are no settings, they are
// not an object, or `networkPolicy` is missing or not an object; false for mode "strict",
// true for "relaxed"; otherwise `allowInsecureUserEndpoints` when it is a boolean, else true.
void apply_from_settings(const nlohmann::json* settings);

}  // namespace network_policy

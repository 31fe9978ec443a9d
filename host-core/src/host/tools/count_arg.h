// The count arguments of the built-in tools (Read's `limit`, Glob's `limit`, Grep's
// `headLimit`) share one reading: a positive JSON integer, capped; anything else (absent, zero,
// negative, a fraction, a text) gives the tool's default.
//
// Pure function; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tools {

// `args[key]` as a positive integer no greater than `cap`, else `fallback`. A non-object
// `args` gives `fallback`.
size_t positive_count_arg(const nlohmann::json& args, std::string_view key, size_t fallback,
                          size_t cap);

}  // namespace tools

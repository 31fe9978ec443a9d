#include "tools/count_arg.h"

#include <algorithm>
#include <cstdint>

namespace tools {

size_t positive_count_arg(const nlohmann::json& args, std::string_view key, size_t fallback,
                          size_t cap) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<uint64_t>();
  } else if (it->is_number_integer() && it->get<int64_t>() > 0) {
    value = static_cast<uint64_t>(it->get<int64_t>());
  }
  if (value == 0) return fallback;
  return static_cast<size_t>(std::min<uint64_t>(value, cap));
}

}  // namespace tools

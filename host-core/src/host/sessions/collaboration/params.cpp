#include "sessions/collaboration/params.h"

#include "text/chars.h"
#include "text/whitespace.h"

namespace session_collaboration {

Result<std::string> string(const nlohmann::json& params, std::string_view key, size_t max_chars) {
  auto required = [&] { return fail("INVALID_ARGUMENT", std::string(key) + " required"); };
  if (!params.is_object()) return required();
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return required();
  std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return required();
  if (text::char_count(trimmed) > max_chars) {
    return fail("LIMIT_EXCEEDED", std::string(key) + " too long");
  }
  return std::string(trimmed);
}

}  // namespace session_collaboration

#include "capabilities/levels.h"

#include "text/case.h"
#include "text/whitespace.h"

namespace agent_capabilities {

std::string_view level_text(CapabilityLevel level) {
  return level == CapabilityLevel::kProject ? "project" : "global";
}

Result<CapabilityLevel> parse_level(const std::optional<std::string_view>& text) {
  if (!text || *text == "global") return CapabilityLevel::kGlobal;
  if (*text == "project") return CapabilityLevel::kProject;
  return fail("CAPABILITY_INVALID", "unknown level \"" + std::string(*text) + "\"");
}

namespace {

// Steps shared with scope normalisation: backslashes to slashes, trailing slashes off.
std::string slash_form(std::string_view trimmed) {
  std::string out(trimmed);
  for (char& c : out)
    if (c == '\\') c = '/';
  while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] != ':') out.pop_back();
  return out;
}

}  // namespace

std::string normalize_project_path(std::string_view path) { return slash_form(text::trim(path)); }

bool same_path(std::string_view a, std::string_view b) {
  return text::to_lower(normalize_project_path(a)) == text::to_lower(normalize_project_path(b));
}

}  // namespace agent_capabilities

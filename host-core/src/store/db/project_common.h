// Internal to the project modules (repositories, project memory, project groups): shared
// failure texts and the canonical-path check every path operation starts with.
#pragma once

#include <string>
#include <string_view>

#include "db/projects.h"
#include "error.h"

namespace db::project_detail {

inline constexpr std::string_view kBlankPath = "project path must not be blank";
inline constexpr std::string_view kMemoryTooLarge = "project memory exceeds 32768 bytes";

// The canonical form of `path`, or the failure "project path must not be blank".
inline Result<std::string> canonical_or_blank_error(std::string_view path) {
  auto canonical = db::repositories::canonical_project_path(path);
  if (!canonical) return fail_text(std::string(kBlankPath));
  return std::move(*canonical);
}

}  // namespace db::project_detail

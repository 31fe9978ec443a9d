// Helpers shared by the skill registry's source files (not for other modules).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "capabilities/skills/registry.h"
#include "error.h"

namespace user_skills {

std::optional<std::string_view> view_of(const OptionalPath& p);
// The path unless it is blank.
OptionalPath usable_path(const OptionalPath& p);
// normalize_project_path of the path when there is one.
OptionalPath normalized_path(const OptionalPath& p);

// The document of a found skill as UTF-8 text; "SKILL_INVALID: document exceeds 131072 bytes"
// when it grew past the limit since the listing, "read <path>" over the file system's error.
Result<std::string> read_document(const UserSkillRecord& record);

// Writes a document in place of the old one (temporary sibling and rename, keeping the target's
// place through links and its mode): a failed write leaves the old document whole. Failures
// read "write <path>" over the cause.
Status write_document(const std::filesystem::path& path, std::string_view text);

// Does anything exist at the path (a dangling link counts)?
bool entry_exists(const std::filesystem::path& path);

}  // namespace user_skills

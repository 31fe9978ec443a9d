// transfer of the skill registry: a skill moved to another level or project.
#include <sys/stat.h>

#include <set>
#include <system_error>

#include "capabilities/directories.h"
#include "capabilities/identifiers.h"
#include "capabilities/moves.h"
#include "capabilities/skills/documents.h"
#include "capabilities/skills/internal.h"
#include "capabilities/skills/registry.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/owed_forces.h"
#include "text/case.h"

namespace user_skills {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

namespace {

// Within one level nothing moves when both sides name the same project or none; the global
// folder is one folder whatever project a side names.
bool nothing_to_move(const SkillTarget& from, const SkillTarget& to) {
  if (from.level != to.level) return false;
  if (from.level == CapabilityLevel::kGlobal) return true;
  const OptionalPath a = usable_path(from.project_path);
  const OptionalPath b = usable_path(to.project_path);
  if (!a && !b) return true;
  return a && b && ac::same_path(*a, *b);
}

bool same_document(const fs::path& a, const fs::path& b) {
  return ac::normalize_project_path(a.native()) == ac::normalize_project_path(b.native());
}

struct Choice {
  std::string name;
  std::string id;
  fs::path document;
};

}  // namespace

Result<UserSkillRecord> UserSkillRegistry::transfer(std::string_view id, const SkillTarget& from,
                                                    const SkillTarget& to) {
  auto found = find(id, from.level, from.project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("SKILL_INVALID", "unknown skill \"" + std::string(id) + "\"");
  const UserSkillRecord record = std::move(**found);
  if (nothing_to_move(from, to)) return record;

  auto text = read_document(record);
  if (!text) return fail(std::move(text.error()));
  const OptionalPath to_project = normalized_path(usable_path(to.project_path));
  auto taken = scan_level(to.level, to.project_path, to_project);
  if (!taken) return fail(std::move(taken.error()));
  if (taken->size() >= kMaxSkillsPerLevel) return fail("SKILL_INVALID", "at most 128 skills");
  auto source_dir = ac::capability_dir(from.level, view_of(from.project_path), "skills");
  if (!source_dir) return fail(std::move(source_dir.error()));
  auto dest_dir = ac::capability_dir(to.level, view_of(to.project_path), "skills");
  if (!dest_dir) return fail(std::move(dest_dir.error()));

  const bool folder = has_folder_placement(record.document, *source_dir);
  const fs::path source_root = folder ? record.document.parent_path() : record.document;
  std::set<std::string> taken_names, taken_ids;
  for (const auto& r : *taken) {
    taken_names.insert(text::to_lower(r.name));
    taken_ids.insert(text::to_lower(r.id));
  }

  std::optional<Choice> choice;
  for (int n = 1; n <= 999 && !choice; ++n) {
    std::string candidate = ac::display_name_candidate(record.name, n, kMaxNameChars);
    if (candidate.empty() || taken_names.contains(text::to_lower(candidate))) continue;
    std::string cid = ac::slugify(candidate, kMaxIdBytes);
    if (!ac::valid_capability_id(cid, kMaxIdBytes)) {
      auto suffixed = ac::suffixed_capability_id(record.id, taken_ids, kMaxIdBytes);
      if (!suffixed) return fail("SKILL_INVALID", "no free name at the destination");
      cid = std::move(suffixed->first);
    }
    fs::path document = skill_document_path(*dest_dir, cid, folder);
    if (entry_exists(document)) continue;
    const std::string derived = ac::capability_id(candidate, document, kMaxIdBytes);
    if (!ac::valid_capability_id(derived, kMaxIdBytes) ||
        taken_ids.contains(text::to_lower(derived)))
      continue;
    choice = Choice{std::move(candidate), std::move(cid), std::move(document)};
  }
  if (!choice) return fail("SKILL_INVALID", "no free name at the destination");
  const fs::path dest_root = folder ? choice->document.parent_path() : choice->document;

  if (choice->name != record.name) {
    const std::string renamed = rewrite_document_name(*text, choice->name);
    if (renamed.size() > kMaxDocumentBytes)
      return fail("SKILL_INVALID", "document exceeds 131072 bytes");
    if (folder && entry_exists(dest_root))
      return fail("SKILL_INVALID", "destination already exists: " + dest_root.string());
    std::error_code ec;
    fs::create_directories(choice->document.parent_path(), ec);
    if (ec)
      return fail(platform::os_error("", ec.value())
                      .context("create " + choice->document.parent_path().string()));
    TRY(write_document(choice->document, renamed));
    if (folder) {
      if (auto s = ac::copy_directory_tree(source_root, dest_root, true); !s)
        return fail(std::move(s.error()));
    }
    if (auto s = platform::remove_tree(source_root); !s)
      return fail_text("remove " + source_root.string() + ": " + s.error().message);
    TRY(platform::owe_dir_sync(source_root.parent_path()));
  } else if (auto s = ac::move_capability_file(source_root, dest_root); !s) {
    return fail(std::move(s.error()));
  }

  auto listed = scan_level(to.level, to.project_path, to_project);
  if (!listed) return fail(std::move(listed.error()));
  const UserSkillRecord* moved = nullptr;
  for (const auto& r : *listed)
    if (same_document(r.document, choice->document)) moved = &r;
  if (moved == nullptr) {
    // The destination does not list what arrived: put the skill back as it was.
    if (auto s = ac::move_capability_file(dest_root, source_root); !s)
      return fail("SKILL_INVALID", "the moved skill was not found and could not be restored to " +
                                       source_root.string() + ": " + s.error().message);
    if (auto s = write_document(record.document, *text); !s)
      return fail(std::move(s.error()).context("restore " + record.document.string()));
    return fail("SKILL_INVALID", "moved skill was not found");
  }

  const std::string moved_id = moved->id;
  const std::optional<std::string_view> old_project =
      from.level == CapabilityLevel::kProject ? view_of(record.project_path) : std::nullopt;
  if (auto s = ac::set_moved_capability_state(state_, "skills", from.level, record.id, old_project,
                                              to.level, view_of(to_project), moved_id,
                                              record.enabled);
      !s)
    return fail(std::move(s.error()));
  auto result = find(moved_id, to.level, to.project_path);
  if (!result) return fail(std::move(result.error()));
  if (!*result) return fail("SKILL_INVALID", "moved skill was not found");
  return std::move(**result);
}

}  // namespace user_skills

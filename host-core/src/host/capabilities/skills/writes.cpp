// create, update and remove of the skill registry.
#include <sys/stat.h>

#include <system_error>

#include "capabilities/directories.h"
#include "capabilities/identifiers.h"
#include "capabilities/moves.h"
#include "capabilities/skills/documents.h"
#include "capabilities/skills/internal.h"
#include "capabilities/skills/registry.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/case.h"
#include "text/whitespace.h"

namespace user_skills {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

constexpr std::string_view kNameTaken = "a skill with this name already exists at this level";

Status write_document(const fs::path& path, std::string_view text) {
  if (auto s = platform::save_file(path, text); !s)
    return fail(std::move(s.error()).context("write " + path.string()));
  return {};
}

bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Result<std::pair<CapabilityLevel, OptionalPath>> UserSkillRegistry::level_and_project(
    const UserSkillInput& input) {
  auto level = ac::parse_level(view_of(input.level));
  if (!level) return fail(std::move(level.error()));
  OptionalPath project;
  if (input.project_path) {
    std::string p = ac::normalize_project_path(*input.project_path);
    if (!p.empty()) project = std::move(p);
  }
  if (*level == CapabilityLevel::kProject && !project)
    return fail("CAPABILITY_INVALID", "projectPath is required for project skills");
  return std::pair{*level, std::move(project)};
}

Result<UserSkillRecord> UserSkillRegistry::create(const UserSkillInput& input) {
  auto lp = level_and_project(input);
  if (!lp) return fail(std::move(lp.error()));
  const auto& [level, project] = *lp;
  auto dir = ac::capability_dir(level, view_of(project), "skills");
  if (!dir) return fail(std::move(dir.error()));

  const std::string name = clip(input.name.value_or(""), kMaxNameChars);
  if (name.empty()) return fail("SKILL_INVALID", "name is required");
  std::string id;
  if (input.id && ac::valid_capability_id(*input.id, kMaxIdBytes))
    id = *input.id;
  else
    id = ac::slugify(name, kMaxIdBytes);
  if (!ac::valid_capability_id(id, kMaxIdBytes)) return fail("SKILL_INVALID", "invalid id");

  const bool folder = input.shape == "directory" || input.shape == "dir";
  const fs::path path = skill_document_path(*dir, id, folder);
  std::optional<std::string> description;
  if (input.description) {
    std::string d = clip(*input.description, kMaxDescriptionChars);
    if (!d.empty()) description = std::move(d);
  }
  const std::string body = input.body && !text::is_blank(*input.body) ? *input.body
                                                                      : default_body(name);
  const std::string document = render_document(name, description, body);
  // The identity the listing will give the new document, which is what the caller must get
  // back and what its enable state is keyed by.
  auto identity = scan_identity(ac::parse_front_matter(document), path);
  if (!identity) return fail("SKILL_INVALID", "name is required");
  const auto& [listed_name, listed_id] = *identity;

  auto existing = scan_level(level, project, project);
  if (!existing) return fail(std::move(existing.error()));
  for (const auto& r : *existing) {
    // The path test keeps a document listed under another name from being overwritten.
    if (r.id == id || r.id == listed_id || text::equals_ignore_ascii_case(r.name, name) ||
        text::equals_ignore_ascii_case(r.name, listed_name) || r.document == path)
      return fail("SKILL_INVALID", kNameTaken);
  }
  if (existing->size() >= kMaxSkillsPerLevel) return fail("SKILL_INVALID", "at most 128 skills");
  if (document.size() > kMaxDocumentBytes)
    return fail("SKILL_INVALID", "document exceeds 131072 bytes");

  // The names of the folders made are owed to the answer with the document's own.
  if (auto made = platform::make_dirs(path.parent_path(), 0777); !made)
    return fail(platform::os_error("", made.error().os_errno)
                    .context("create " + path.parent_path().string()));
  TRY(write_document(path, document));

  if (input.enabled == false) {
    if (auto s = state_.set_enabled("skills", level, listed_id, view_of(project), false); !s)
      return fail(std::move(s.error()));
  }
  auto found = find(listed_id, level, project);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("SKILL_INVALID", "created skill was not found");
  return std::move(**found);
}

Result<std::optional<UserSkillRecord>> UserSkillRegistry::update(std::string_view id,
                                                                 const UserSkillInput& input) {
  std::optional<CapabilityLevel> level;
  if (input.level) {
    auto l = ac::parse_level(*input.level);
    if (!l) return fail(std::move(l.error()));
    level = *l;
  }
  auto found = find(id, level, input.project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<UserSkillRecord>();
  const UserSkillRecord record = std::move(**found);

  auto text = read_document(record);
  if (!text) return fail(std::move(text.error()));
  const ac::FrontMatter current = ac::parse_front_matter(*text);

  std::string name;
  if (input.name) name = clip(*input.name, kMaxNameChars);
  if (name.empty()) {
    auto it = current.values.find("name");
    name = it != current.values.end() ? it->second : record.name;
  }
  std::optional<std::string> description = record.description;
  if (input.description) {
    description.reset();
    std::string d = clip(*input.description, kMaxDescriptionChars);
    if (!d.empty()) description = std::move(d);
  }
  const std::string body = input.body ? *input.body : current.body;
  if (text::is_blank(body)) return fail("SKILL_INVALID", "document is empty");
  const std::string document = render_document(name, description, body);
  if (document.size() > kMaxDocumentBytes)
    return fail("SKILL_INVALID", "document exceeds 131072 bytes");

  // A new name can give the skill a new identifier at the next listing: refuse one that
  // another skill holds, and carry the enable state over to it.
  auto identity = scan_identity(ac::parse_front_matter(document), record.document);
  if (!identity) return fail("SKILL_INVALID", "name is required");
  const std::string& new_id = identity->second;
  auto record_level = ac::parse_level(view_of(record.level));
  const CapabilityLevel rl = record_level.value_or(CapabilityLevel::kGlobal);
  if (new_id != record.id || name != record.name) {
    auto others = scan_level(rl, record.project_path, record.project_path);
    if (!others) return fail(std::move(others.error()));
    for (const auto& r : *others) {
      if (r.id == record.id) continue;
      if (r.id == new_id ||
          (name != record.name && text::equals_ignore_ascii_case(r.name, identity->first)))
        return fail("SKILL_INVALID", kNameTaken);
    }
  }

  TRY(write_document(record.document, document));

  const std::optional<std::string_view> key_project =
      rl == CapabilityLevel::kProject ? view_of(record.project_path) : std::nullopt;
  if (new_id != record.id) {
    const bool enabled =
        input.enabled.value_or(state_.enabled("skills", rl, record.id, key_project));
    if (auto s = ac::set_moved_capability_state(state_, "skills", rl, record.id, key_project, rl,
                                                key_project, new_id, enabled);
        !s)
      return fail(std::move(s.error()));
  } else if (input.enabled) {
    if (auto s = state_.set_enabled("skills", rl, record.id, view_of(record.project_path),
                                    *input.enabled);
        !s)
      return fail(std::move(s.error()));
  }
  return find(new_id, level, record.project_path);
}

Result<bool> UserSkillRegistry::remove(std::string_view id, std::optional<CapabilityLevel> level,
                                       const OptionalPath& project_path) {
  auto found = find(id, level, project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  const UserSkillRecord& record = **found;
  auto record_level = ac::parse_level(view_of(record.level));
  if (!record_level) return fail(std::move(record_level.error()));
  auto dir = ac::capability_dir(*record_level, view_of(record.project_path), "skills");
  if (!dir) return fail(std::move(dir.error()));

  // A linked folder belongs to the user, outside the skills folder: only the link goes.
  fs::path target = record.document;
  if (has_folder_placement(record.document, *dir)) {
    struct stat st;
    const fs::path folder = record.document.parent_path();
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) target = folder;
  }
  if (auto s = platform::remove_tree(target); !s)
    return fail_text("remove " + target.string() + ": " + s.error().message);
  TRY(platform::owe_dir_sync(target.parent_path()));

  auto after = find(record.id, *record_level, record.project_path);
  if (!after) return fail(std::move(after.error()));
  return true;
}

}  // namespace user_skills

// The skill registry: skills as Markdown documents in the `skills` capability folder of the
// global level or of one project, with their enable state kept apart (kind "skills").
//
// Layout of one level's skills folder:
//   <name>.md            a file skill: a regular file whose extension is `md` in any ASCII case
//                        (links followed);
//   <folder>/SKILL.md    a folder skill: a folder (links followed, dot names included) holding a
//                        regular file named exactly SKILL.md; the folder's other files are the
//                        skill's resources;
//   anything else is ignored.
// A document is UTF-8 of at most 131072 bytes whose body is not blank; its front matter gives
// `name` and `description` (documents.h says what the registry writes).
//
// Identity: every scan derives a skill's identifier from its name (or, when the name has no
// ASCII slug, from its file or folder name), so identifiers are never stored. Writers therefore
// compute, before they write, the identifier the scan will derive (`scan_identity`), refuse it
// when another skill of the level holds it, and key the enable state by it; the file or folder
// is named after the requested identifier, which usually is the same.
//
// The registry keeps no index or cache: each operation lists and reads the folders again, so
// documents edited by hand are seen at once. Its only state is the enable-state store, which a
// successful listing prunes of skills that have gone (a folder that exists but cannot be listed
// prunes nothing).
//
// Errors are texts beginning with a code word: "CAPABILITY_INVALID: …" for level and project
// faults, "SKILL_INVALID: …" for refused skills, "SKILL_LIMIT_EXCEEDED: …" and
// "CONFIG_SYNC_CONFLICT: …" from resource packages; anything else (a file-system failure) has
// none.
//
// Thread safety: none of its own. The registry lives in the application state and every
// operation runs under the state lock; other programs may change the folders at any time and
// each operation sees what its own listing found.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capabilities/activation.h"
#include "capabilities/enable_state.h"
#include "capabilities/front_matter.h"
#include "capabilities/levels.h"
#include "capabilities/skills/records.h"
#include "error.h"

namespace user_skills {

using agent_capabilities::CapabilityLevel;
using OptionalPath = std::optional<std::string>;

// A skill's document as read: the record and the body after the front matter.
struct SkillDocument {
  UserSkillRecord record;
  std::string body;
};

// Where a transfer takes a skill from or to.
struct SkillTarget {
  CapabilityLevel level = CapabilityLevel::kGlobal;
  OptionalPath project_path;
};

// One resource file of a folder skill: its path relative to the skill's folder (slash
// separated, no "." / ".." / empty segments) and its bytes.
struct PackageEntry {
  std::string path;
  std::string bytes;
  friend bool operator==(const PackageEntry&, const PackageEntry&) = default;
};

inline constexpr size_t kMaxPackageFiles = 256;
inline constexpr uint64_t kMaxPackageFileBytes = 2097152;
inline constexpr uint64_t kMaxPackageBytes = 16777216;

// The name and identifier a scan gives the document at `document` with this front matter: the
// clipped `name` value (a `name` key with a blank value gives the empty name); without one, the
// clipped file stem (the folder's name for a SKILL.md); the identifier from capability_id. None
// when the name is empty or the identifier is not valid: the scan does not list such a document.
std::optional<std::pair<std::string, std::string>> scan_identity(
    const agent_capabilities::FrontMatter& front_matter, const std::filesystem::path& document);

// True when the document is a SKILL.md (any ASCII case) whose folder is not the skills folder
// itself (compared component by component): the skill is its whole folder.
bool has_folder_placement(const std::filesystem::path& document,
                          const std::filesystem::path& skills_dir);

class UserSkillRegistry {
 public:
  explicit UserSkillRegistry(agent_capabilities::CapabilityState state);

  agent_capabilities::CapabilityState& state() { return state_; }
  const agent_capabilities::CapabilityState& state() const { return state_; }

  // ---- Reading (scan, find, list, read, active set) and enable state ----

  // The records of one level, sorted by lower-cased name, then identifier bytes. `project_path`
  // is as given (it names the project folder); `normalized` keys the enable state (for a global
  // level it selects that project's overrides). Documents that cannot be read, are not UTF-8,
  // exceed 131072 bytes, have a blank body, no name or no valid identifier, or repeat an
  // earlier identifier (in path order) are left out silently. Fails with
  //   CAPABILITY_INVALID: projectPath is required     (project level without a usable path)
  // or the enable-state save of the prune (records dropped).
  Result<std::vector<UserSkillRecord>> scan_level(CapabilityLevel level,
                                                  const OptionalPath& project_path,
                                                  const OptionalPath& normalized);

  // With a level: that level. Without one but with a project path: the project level, then the
  // global one (a project skill shadows a global one). Neither: the global level. Identifiers
  // compare byte for byte. A project path that is blank counts as none.
  Result<std::optional<UserSkillRecord>> find(std::string_view id,
                                               std::optional<CapabilityLevel> level,
                                               const OptionalPath& project_path);

  Result<std::vector<UserSkillRecord>> list(CapabilityLevel level,
                                            const OptionalPath& project_path);

  // The record and its body; none for an unknown identifier. A document grown past the limit
  // since the listing: "SKILL_INVALID: document exceeds 131072 bytes".
  Result<std::optional<SkillDocument>> read(std::string_view id,
                                            std::optional<CapabilityLevel> level,
                                            const OptionalPath& project_path);

  // The record and body of a skill that a scan of its level has just listed, read from the
  // document the record names without listing the level again: walking a whole scan then reads
  // each document once more, where `read` would list the level once per skill. None when the
  // document has gone since the scan. The size and UTF-8 checks of `read` apply.
  Result<std::optional<SkillDocument>> read_listed(const UserSkillRecord& record);

  // The enabled skills usable in a project: the global ones (with that project's overrides),
  // where each project skill hides a global one of the same identifier or of a name equal
  // ignoring ASCII case (a disabled project skill hides it too), sorted stably by lower-cased
  // name, global before project on ties.
  Result<std::vector<UserSkillRecord>> active_for(const OptionalPath& project_path);

  // Sets the enable state of the skill found by `find`, keyed by the caller's project path when
  // given (a global skill then gets a per-project override), else by the record's. Returns the
  // record as it reads afterwards; none for an unknown identifier.
  Result<std::optional<UserSkillRecord>> set_enabled(std::string_view id, bool enabled,
                                                     std::optional<CapabilityLevel> level,
                                                     const OptionalPath& project_path);

  // Stores nothing: a skill's scope follows from its level. Returns the global skill of that
  // identifier unchanged, or none.
  Result<std::optional<UserSkillRecord>> set_scope(std::string_view id,
                                                   const activation::ActivationScope& scope);

  // ---- Writing documents (writes.cpp) ----

  // Level from `level` ("global" when absent; exact texts only) and the normalised project path
  // (empty counts as absent). Fails with the unknown-level text, or
  //   CAPABILITY_INVALID: projectPath is required for project skills
  static Result<std::pair<CapabilityLevel, OptionalPath>> level_and_project(
      const UserSkillInput& input);

  // Writes a new document (`<id>.md`, or `<id>/SKILL.md` when `shape` is exactly "directory" or
  // "dir") and returns its record. The identifier is the valid requested `id`, else the slug of
  // the name; the record carries the identifier the scan derives. Checked before anything is
  // written: level, folder, name ("SKILL_INVALID: name is required"), identifier
  // ("SKILL_INVALID: invalid id"), conflicts with an existing identifier or a name equal
  // ignoring ASCII case ("SKILL_INVALID: a skill with this name already exists at this
  // level"), 128 skills ("SKILL_INVALID: at most 128 skills"), document size. `enabled` false
  // stores the skill disabled (for a global skill with a project path: for that project only).
  Result<UserSkillRecord> create(const UserSkillInput& input);

  // Rewrites the found skill's document in place with the given name, description (blank
  // removes it) and body, dropping other front-matter keys; `enabled` sets the enable state
  // (a global skill's global value). A new name whose derived identifier differs renames the
  // skill's identity: it is refused when another skill of the level holds that identifier or
  // the name (create's conflict text, nothing written), and the enable state moves with it.
  // None (nothing written) for an unknown identifier; "SKILL_INVALID: document is empty" for a
  // blank body.
  Result<std::optional<UserSkillRecord>> update(std::string_view id, const UserSkillInput& input);

  // Deletes the found skill's document: a file skill's file, a folder skill's SKILL.md (the
  // folder and its resources stay). When the skill's entry in the skills folder is a symbolic
  // link (a linked import) only the link goes; what it points to stays. A failed delete is
  // returned (a document already gone counts as removed). False for an unknown identifier.
  Result<bool> remove(std::string_view id, std::optional<CapabilityLevel> level,
                      const OptionalPath& project_path);

  // ---- Import and transfer (import.cpp, transfer.cpp) ----

  // Brings in a file or a folder holding SKILL.md, by copying it (`mode` absent, "" or "copy")
  // or by a symbolic link to its absolute path ("symlink" or "link"). The document is not
  // rewritten. Texts of refusals: see import.cpp; all are checked before anything but the
  // skills folder is created.
  Result<UserSkillRecord> import_skill(const std::filesystem::path& source,
                                       const UserSkillInput& input);

  // Moves a skill to another level or project under the first free name there ("Name (2)",
  // …), carrying its enable state. A transfer within one level that names the same project,
  // or within the global level, moves nothing and returns the record as found.
  Result<UserSkillRecord> transfer(std::string_view id, const SkillTarget& from,
                                   const SkillTarget& to);

  // ---- Resource packages (packages.cpp) ----

  // The package root of a document: its folder when it is a folder skill's SKILL.md; none for a
  // file skill. The folder must be a real directory, not a link:
  //   SKILL_INVALID: skill package root must be a real directory
  Result<std::optional<std::filesystem::path>> package_root(const std::filesystem::path& document,
                                                            CapabilityLevel level,
                                                            const OptionalPath& project_path);

  // The resources of a folder skill sorted by path (SKILL.md at any depth left out); empty for
  // a file skill or an unknown identifier. Refuses links and special files below the folder and
  // the limits of 256 files, 2 MiB a file, 16 MiB in all.
  Result<std::vector<PackageEntry>> package_files(std::string_view id, CapabilityLevel level,
                                                  const OptionalPath& project_path);

  // The resources of a skill that a scan of `level` has just listed, as package_files gives
  // them, without listing the level again.
  Result<std::vector<PackageEntry>> package_files_listed(const UserSkillRecord& record,
                                                         CapabilityLevel level,
                                                         const OptionalPath& project_path);

  // Writes received resources into a local folder skill, each new file through a temporary
  // sibling and a rename. An existing file with the same bytes is left; with other bytes:
  //   CONFIG_SYNC_CONFLICT: skill package resource was edited locally
  // Unsafe paths, links on the way, duplicates and the limits are refused. Entries before a
  // failing one stay written. An empty package succeeds without looking the skill up.
  Status write_package_files(std::string_view id, CapabilityLevel level,
                             const OptionalPath& project_path,
                             const std::vector<PackageEntry>& package);

 private:
  // A scan's records in their order, with the lower-cased names they were sorted by.
  struct SortedRecords {
    std::vector<UserSkillRecord> records;
    std::vector<std::string> keys;
  };
  Result<SortedRecords> scan_sorted(CapabilityLevel level, const OptionalPath& project_path,
                                    const OptionalPath& normalized);

  agent_capabilities::CapabilityState state_;
};

// Adds the resource files below `folder` (inside `root`) to `package`, `total` counting their
// bytes. See package_files for what is refused.
Status collect_package_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                             std::vector<PackageEntry>& package, uint64_t& total);

// Refuses a path outside `root`, a component that is not a plain name, and any existing
// component below `root` that is a symbolic link.
Status ensure_no_symlink_path(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace user_skills

#include "capabilities/skills/registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "capabilities/directories.h"
#include "capabilities/identifiers.h"
#include "capabilities/skills/documents.h"
#include "capabilities/skills/internal.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace user_skills {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

std::optional<std::string_view> view_of(const OptionalPath& p) {
  if (!p) return std::nullopt;
  return std::string_view(*p);
}

OptionalPath usable_path(const OptionalPath& p) {
  if (!p || text::is_blank(*p)) return std::nullopt;
  return p;
}

OptionalPath normalized_path(const OptionalPath& p) {
  if (!p) return std::nullopt;
  return ac::normalize_project_path(*p);
}

std::optional<std::pair<std::string, std::string>> scan_identity(const ac::FrontMatter& fm,
                                                                 const fs::path& document) {
  std::string name;
  if (auto it = fm.values.find("name"); it != fm.values.end()) {
    name = clip(it->second, kMaxNameChars);
  } else if (!fm.blank_keys.contains("name")) {
    name = clip(ac::path_stem_for_id(document), kMaxNameChars);
  }
  if (name.empty()) return std::nullopt;
  std::string id = ac::capability_id(name, document, kMaxIdBytes);
  if (!ac::valid_capability_id(id, kMaxIdBytes)) return std::nullopt;
  return std::pair{std::move(name), std::move(id)};
}

bool has_folder_placement(const fs::path& document, const fs::path& skills_dir) {
  if (!is_skill_document_name(document.filename().string())) return false;
  if (!document.has_parent_path()) return false;
  return document.parent_path().lexically_normal() != skills_dir.lexically_normal();
}

UserSkillRegistry::UserSkillRegistry(ac::CapabilityState state) : state_(std::move(state)) {}

namespace {

struct Candidate {
  std::string entry;  // the name in the skills folder: the sort key
  fs::path document;
  struct stat st;     // of the document, links followed
};

struct OpenDocument {
  platform::UniqueFd fd;
  fs::path path;
  struct stat st;
};

// Opens without blocking (a pipe named like a document must not stall the scan) and checks
// the type on the descriptor. `unreadable` is set when the path is there but cannot be opened
// (ac::unreadable_entry).
std::optional<OpenDocument> open_regular(fs::path path, struct stat& st_out, bool& is_dir,
                                         bool& unreadable) {
  is_dir = false;
  auto fd = platform::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (ac::unreadable_entry(fd.error())) unreadable = true;
    return std::nullopt;
  }
  if (::fstat(fd->get(), &st_out) != 0) {
    unreadable = true;
    return std::nullopt;
  }
  if (S_ISDIR(st_out.st_mode)) is_dir = true;
  if (!S_ISREG(st_out.st_mode)) return std::nullopt;
  return OpenDocument{std::move(*fd), std::move(path), st_out};
}

// The document of one entry of the skills folder: the entry itself when it is a regular file
// named *.md, else its SKILL.md when it is a folder holding one as a regular file (links
// followed throughout). `unreadable` as for open_regular.
std::optional<OpenDocument> open_document(const fs::path& entry, bool md_name, bool& unreadable) {
  struct stat st;
  bool is_dir = false;
  if (md_name) {
    if (auto doc = open_regular(entry, st, is_dir, unreadable)) return doc;
    if (!is_dir) return std::nullopt;
  }
  return open_regular(entry / "SKILL.md", st, is_dir, unreadable);
}

// The document's bytes when it is within the size limit; none when it is over it or cannot be
// read (then `unreadable` is set).
std::optional<std::string> read_small(const platform::UniqueFd& fd, const struct stat& st,
                                      const fs::path& path, bool& unreadable) {
  if (static_cast<uint64_t>(st.st_size) > kMaxDocumentBytes) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  auto n = platform::read_full(fd.get(), text.data(), text.size());
  if (!n) {
    unreadable = true;
    return std::nullopt;
  }
  if (*n == text.size()) {  // grew since fstat: read it whole
    auto whole = platform::read_file(path);
    if (!whole) {
      if (ac::unreadable_entry(whole.error())) unreadable = true;
      return std::nullopt;
    }
    text = std::move(*whole);
  } else {
    text.resize(*n);
  }
  if (text.size() > kMaxDocumentBytes) return std::nullopt;
  return text;
}

}  // namespace

Result<UserSkillRegistry::SortedRecords> UserSkillRegistry::scan_sorted(CapabilityLevel level,
                                                     const OptionalPath& project_path,
                                                     const OptionalPath& normalized) {
  auto dir = ac::capability_dir(level, view_of(project_path), "skills");
  if (!dir) return fail(std::move(dir.error()));

  // The scan runs at every call, so each entry costs one open, as reading it must: the type,
  // size and time come from the open descriptor rather than from separate path lookups.
  std::vector<std::string> names;
  bool listed = true;
  if (auto listing = platform::list_dir(*dir); !listing) {
    listed = listing.error().missing;
  } else {
    names.reserve(listing->entries.size());
    for (auto& e : listing->entries) names.push_back(std::move(e.name));
  }
  // Within one folder, path order is the byte order of the entry names.
  std::sort(names.begin(), names.end());

  const bool project = level == CapabilityLevel::kProject;
  const std::optional<std::string_view> key_project = view_of(normalized);
  std::vector<UserSkillRecord> records;
  std::vector<std::string> keys;
  records.reserve(names.size());
  keys.reserve(names.size());
  std::set<std::string> ids;
  // An entry that is there but could not be read may be any skill: the entries of this level
  // stay until a scan reads every one.
  bool unreadable = false;
  for (const auto& name : names) {
    auto doc = open_document(*dir / name, ac::has_extension(name, "md"), unreadable);
    if (!doc) continue;
    auto text = read_small(doc->fd, doc->st, doc->path, unreadable);
    if (!text || !text::is_valid_utf8(*text)) continue;
    Candidate c{name, std::move(doc->path), doc->st};
    ac::FrontMatter fm = ac::parse_front_matter(*text);
    if (text::is_blank(fm.body)) continue;
    auto identity = scan_identity(fm, c.document);
    if (!identity) continue;
    if (!ids.insert(identity->second).second) continue;  // the first in path order wins

    UserSkillRecord& r = records.emplace_back();
    r.id = std::move(identity->second);
    r.name = std::move(identity->first);
    r.level = std::string(ac::level_text(level));
    if (project) r.project_path = normalized;
    r.enabled = state_.enabled("skills", level, r.id, key_project);
    if (auto it = fm.values.find("description"); it != fm.values.end()) {
      std::string d = clip(it->second, kMaxDescriptionChars);
      if (!d.empty()) r.description = std::move(d);
    }
    if (project) {
      r.scope.mode = activation::ActivationMode::kProjects;
      r.scope.projects.push_back(normalized.value_or(""));
    }
    r.path = text::to_utf8_lossy(c.document.native());
    r.size_bytes = text->size();
    r.created_at = ac::stat_time(c.st);
    r.updated_at = r.created_at;
    r.document = std::move(c.document);
    keys.push_back(text::to_lower(r.name));
  }

  if (listed && !unreadable) {
    if (auto s = state_.prune("skills", level, view_of(project_path), ids); !s)
      return fail(std::move(s.error()));
  }

  // Records are large: sort their positions, then move each once.
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return records[a].id < records[b].id;
  });
  SortedRecords out;
  out.records.reserve(records.size());
  out.keys.reserve(records.size());
  for (size_t i : order) {
    out.records.push_back(std::move(records[i]));
    out.keys.push_back(std::move(keys[i]));
  }
  return out;
}

Result<std::vector<UserSkillRecord>> UserSkillRegistry::scan_level(CapabilityLevel level,
                                                                   const OptionalPath& project_path,
                                                                   const OptionalPath& normalized) {
  auto sorted = scan_sorted(level, project_path, normalized);
  if (!sorted) return fail(std::move(sorted.error()));
  return std::move(sorted->records);
}

Result<std::optional<UserSkillRecord>> UserSkillRegistry::find(std::string_view id,
                                                               std::optional<CapabilityLevel> level,
                                                               const OptionalPath& project_path) {
  auto look = [&](CapabilityLevel l,
                  const OptionalPath& p) -> Result<std::optional<UserSkillRecord>> {
    auto records = scan_level(l, p, normalized_path(p));
    if (!records) return fail(std::move(records.error()));
    for (auto& r : *records)
      if (r.id == id) return std::optional<UserSkillRecord>(std::move(r));
    return std::optional<UserSkillRecord>();
  };
  const OptionalPath path = usable_path(project_path);
  if (level) return look(*level, path);
  if (path) {
    auto in_project = look(CapabilityLevel::kProject, path);
    if (!in_project || *in_project) return in_project;
  }
  return look(CapabilityLevel::kGlobal, path);
}

Result<std::vector<UserSkillRecord>> UserSkillRegistry::list(CapabilityLevel level,
                                                             const OptionalPath& project_path) {
  return scan_level(level, project_path, normalized_path(project_path));
}

Result<std::optional<SkillDocument>> UserSkillRegistry::read(std::string_view id,
                                                             std::optional<CapabilityLevel> level,
                                                             const OptionalPath& project_path) {
  auto found = find(id, level, project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<SkillDocument>();
  auto text = read_document(**found);
  if (!text) return fail(std::move(text.error()));
  ac::FrontMatter fm = ac::parse_front_matter(*text);
  return std::optional<SkillDocument>(SkillDocument{std::move(**found), std::move(fm.body)});
}

Result<std::vector<UserSkillRecord>> UserSkillRegistry::active_for(
    const OptionalPath& project_path) {
  const OptionalPath path = usable_path(project_path);
  const OptionalPath normalized = normalized_path(path);
  auto global = scan_sorted(CapabilityLevel::kGlobal, path, normalized);
  if (!global) return fail(std::move(global.error()));
  SortedRecords project;
  if (path) {
    auto p = scan_sorted(CapabilityLevel::kProject, path, normalized);
    if (!p) return fail(std::move(p.error()));
    project = std::move(*p);
  }

  // Each project record, in its order, drops every earlier entry of the same identifier or of
  // a name equal ignoring ASCII case, global or project, and then joins when enabled. So a
  // global record survives when no project record matches it, and a project record when no
  // later one has its name (identifiers within a level are unique).
  std::unordered_set<std::string_view> project_ids;
  std::unordered_map<std::string, size_t> last_by_name;
  for (size_t i = 0; i < project.records.size(); ++i) {
    project_ids.insert(project.records[i].id);
    last_by_name[text::to_lower_ascii(project.records[i].name)] = i;
  }
  std::vector<size_t> from_global, from_project;
  for (size_t i = 0; i < global->records.size(); ++i) {
    const auto& r = global->records[i];
    if (r.enabled && !project_ids.contains(r.id) &&
        !last_by_name.contains(text::to_lower_ascii(r.name)))
      from_global.push_back(i);
  }
  for (size_t i = 0; i < project.records.size(); ++i) {
    const auto& r = project.records[i];
    if (r.enabled && last_by_name.at(text::to_lower_ascii(r.name)) == i) from_project.push_back(i);
  }

  // Both parts are sorted by their lower-cased names already: merge them, global first on ties.
  std::vector<UserSkillRecord> out;
  out.reserve(from_global.size() + from_project.size());
  size_t g = 0, p = 0;
  while (g < from_global.size() || p < from_project.size()) {
    const bool take_global =
        p == from_project.size() ||
        (g < from_global.size() &&
         !(project.keys[from_project[p]] < global->keys[from_global[g]]));
    if (take_global)
      out.push_back(std::move(global->records[from_global[g++]]));
    else
      out.push_back(std::move(project.records[from_project[p++]]));
  }
  return out;
}

Result<std::optional<UserSkillRecord>> UserSkillRegistry::set_enabled(
    std::string_view id, bool enabled, std::optional<CapabilityLevel> level,
    const OptionalPath& project_path) {
  auto found = find(id, level, project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<UserSkillRecord>();
  auto record_level = ac::parse_level(view_of((*found)->level));
  if (!record_level) return fail(std::move(record_level.error()));
  const OptionalPath key_path = usable_path(project_path) ? project_path : (*found)->project_path;
  if (auto s = state_.set_enabled("skills", *record_level, (*found)->id, view_of(key_path),
                                  enabled);
      !s)
    return fail(std::move(s.error()));
  return find((*found)->id, *record_level, key_path);
}

Result<std::optional<UserSkillRecord>> UserSkillRegistry::set_scope(
    std::string_view id, const activation::ActivationScope&) {
  return find(id, std::nullopt, std::nullopt);
}

namespace {

Result<std::string> checked_document(const UserSkillRecord& record, std::string text) {
  if (text.size() > kMaxDocumentBytes)
    return fail("SKILL_INVALID", "document exceeds 131072 bytes");
  if (!text::is_valid_utf8(text))
    return fail_text("read " + record.path + ": stream did not contain valid UTF-8");
  return text;
}

}  // namespace

Result<std::optional<SkillDocument>> UserSkillRegistry::read_listed(const UserSkillRecord& record) {
  auto text = platform::read_file_if_exists(record.document);
  if (!text) return fail(std::move(text.error()).context("read " + record.path));
  if (!*text) return std::optional<SkillDocument>();
  auto checked = checked_document(record, std::move(**text));
  if (!checked) return fail(std::move(checked.error()));
  ac::FrontMatter fm = ac::parse_front_matter(*checked);
  return std::optional<SkillDocument>(SkillDocument{record, std::move(fm.body)});
}

Result<std::string> read_document(const UserSkillRecord& record) {
  auto text = platform::read_file(record.document);
  if (!text) return fail(std::move(text.error()).context("read " + record.path));
  return checked_document(record, std::move(*text));
}

}  // namespace user_skills

#include "capabilities/mcp/registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "capabilities/directories.h"
#include "capabilities/mcp/internal.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace mcp_servers {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

namespace {

struct DefinitionFile {
  std::string text;
  struct stat st;
};

// What one listed definition file gave: its bytes, nothing (it is gone, or is no regular file),
// or a failure to read a file that is there (permission refused, an I/O error), which says
// nothing about what it defines.
struct DefinitionRead {
  std::optional<DefinitionFile> file;
  bool unreadable = false;
};

// The file's bytes and status from one open descriptor (non-blocking, so a pipe that appeared
// under a listed name cannot stall the scan).
DefinitionRead read_definition(const fs::path& path) {
  auto fd = platform::open_fd(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return {.file = std::nullopt, .unreadable = ac::unreadable_entry(fd.error())};
  DefinitionFile out;
  if (::fstat(fd->get(), &out.st) != 0) return {.file = std::nullopt, .unreadable = true};
  if (!S_ISREG(out.st.st_mode)) return {};
  out.text.resize(static_cast<size_t>(out.st.st_size) + 1);
  auto n = platform::read_full(fd->get(), out.text.data(), out.text.size());
  if (!n) return {.file = std::nullopt, .unreadable = true};
  if (*n == out.text.size()) {  // grew since fstat: read it whole
    auto whole = platform::read_file(path);
    if (!whole) return {.file = std::nullopt, .unreadable = ac::unreadable_entry(whole.error())};
    out.text = std::move(*whole);
  } else {
    out.text.resize(*n);
  }
  return {.file = std::move(out)};
}

}  // namespace

CapabilityLevel level_of(const McpServerRecord& record) {
  return record.level == "project" ? CapabilityLevel::kProject : CapabilityLevel::kGlobal;
}

Status write_definition(const fs::path& file, const McpConfig& config) {
  // The names of the folders made are owed to the answer with the definition's own.
  if (auto made = platform::make_dirs(file.parent_path(), 0777); !made)
    return fail(
        platform::os_error("create " + file.parent_path().string(), made.error().os_errno));
  if (auto s = platform::save_file(file, write_config(config), 0600); !s)
    return fail(std::move(s.error()).context("write " + file.string()));
  return {};
}

McpServerRegistry::McpServerRegistry(ac::CapabilityState state) : state_(std::move(state)) {}

Result<std::vector<McpServerRecord>> McpServerRegistry::scan_level(
    CapabilityLevel level, const OptionalPath& project_path) {
  auto dir = ac::capability_dir(level, view_of(project_path), "servers");
  if (!dir) return fail(std::move(dir.error()));
  // The scan runs at every call: each candidate costs one open, whose descriptor gives the type
  // and time, rather than a lookup by path to filter the listing and another to read.
  ac::FileListing listing;
  if (auto entries = platform::list_dir(*dir); !entries) {
    listing.listed = entries.error().missing;
  } else {
    for (const auto& e : entries->entries) {
      if (ac::has_extension(e.name, "json")) listing.files.push_back(*dir / e.name);
    }
    std::sort(listing.files.begin(), listing.files.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  }

  const bool project = level == CapabilityLevel::kProject;
  const std::string_view level_name = ac::level_text(level);
  OptionalPath normalized;
  if (project_path) normalized = ac::normalize_project_path(*project_path);

  std::vector<McpServerRecord> records;
  records.reserve(listing.files.size());
  std::vector<std::string> keys;
  keys.reserve(listing.files.size());
  std::set<std::string> ids;
  // A file that is there but could not be read may define any id: the entries of this level
  // stay until a scan reads every file.
  bool every_file_read = true;
  for (auto& file : listing.files) {
    auto definition = read_definition(file);
    if (definition.unreadable) every_file_read = false;
    if (!definition.file) continue;
    const DefinitionFile* read = &*definition.file;
    auto config = read_config(read->text);
    if (!config || !valid_id(config->id)) continue;
    if (!ids.insert(config->id).second) continue;  // the first in path order wins

    McpServerRecord& r = records.emplace_back();
    r.config = std::move(*config);
    r.level = std::string(level_name);
    if (project) r.project_path = normalized;
    r.enabled = state_.enabled("mcp", level, r.id(), view_of(project_path));
    r.path = text::to_utf8_lossy(file.native());
    r.created_at = ac::stat_time(read->st);
    r.file = std::move(file);
    keys.push_back(text::to_lower(r.label()));
  }

  if (listing.listed && every_file_read) {
    if (auto s = state_.prune("mcp", level, view_of(project_path), ids); !s)
      return fail(std::move(s.error()));
  }

  // Records are large: sort their positions, then move each once.
  std::vector<size_t> order(records.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return records[a].id() < records[b].id();
  });
  std::vector<McpServerRecord> out;
  out.reserve(records.size());
  for (size_t i : order) out.push_back(std::move(records[i]));
  return out;
}

Result<std::vector<McpServerRecord>> McpServerRegistry::list(CapabilityLevel level,
                                                             const OptionalPath& project_path) {
  return scan_level(level, project_path);
}

Result<std::optional<McpServerRecord>> McpServerRegistry::find(
    std::string_view id, std::optional<CapabilityLevel> level, const OptionalPath& project_path) {
  auto look = [&](CapabilityLevel l) -> Result<std::optional<McpServerRecord>> {
    auto records = scan_level(l, project_path);
    if (!records) return fail(std::move(records.error()));
    for (auto& r : *records)
      if (r.id() == id) return std::optional<McpServerRecord>(std::move(r));
    return std::optional<McpServerRecord>();
  };
  if (level) return look(*level);
  if (project_path && !text::is_blank(*project_path)) {
    auto in_project = look(CapabilityLevel::kProject);
    if (!in_project || *in_project) return in_project;
  }
  return look(CapabilityLevel::kGlobal);
}

Result<std::vector<McpServerRecord>> McpServerRegistry::active_for(
    const OptionalPath& project_path) {
  if (project_path && text::is_blank(*project_path))
    return fail("CAPABILITY_INVALID", "projectPath is required");
  auto global = scan_level(CapabilityLevel::kGlobal, project_path);
  if (!global) return fail(std::move(global.error()));
  std::vector<McpServerRecord> project;
  if (project_path) {
    auto p = scan_level(CapabilityLevel::kProject, project_path);
    if (!p) return fail(std::move(p.error()));
    project = std::move(*p);
  }

  // A project definition drops every earlier one of its identifier or of a label equal
  // ignoring ASCII case, then joins when enabled. So a global definition stays when no project
  // definition matches it, and a project one when no later project one has its label (their
  // identifiers are unique within the level).
  std::unordered_set<std::string_view> project_ids;
  std::unordered_map<std::string, size_t> last_by_label;
  for (size_t i = 0; i < project.size(); ++i) {
    project_ids.insert(project[i].id());
    last_by_label[text::to_lower_ascii(project[i].label())] = i;
  }
  std::vector<McpServerRecord> out;
  out.reserve(global->size() + project.size());
  for (auto& r : *global) {
    if (r.enabled && !project_ids.contains(r.id()) &&
        !last_by_label.contains(text::to_lower_ascii(r.label())))
      out.push_back(std::move(r));
  }
  for (size_t i = 0; i < project.size(); ++i) {
    if (project[i].enabled && last_by_label.at(text::to_lower_ascii(project[i].label())) == i)
      out.push_back(std::move(project[i]));
  }

  std::vector<std::string> keys;
  keys.reserve(out.size());
  for (const auto& r : out) keys.push_back(text::to_lower(r.label()));
  std::vector<size_t> order(out.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<McpServerRecord> sorted;
  sorted.reserve(out.size());
  for (size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

Result<bool> McpServerRegistry::remove(std::string_view id, std::optional<CapabilityLevel> level,
                                       const OptionalPath& project_path) {
  auto found = find(id, level, project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return false;
  const McpServerRecord& record = **found;
  // Reporting success for a file still on disk would leave the definition listed.
  if (auto s = platform::remove_file(record.file); !s)
    return fail_text("remove " + record.path + ": " + s.error().message);
  TRY(platform::owe_dir_sync(record.file.parent_path()));
  const CapabilityLevel record_level = level_of(record);
  auto after = scan_level(record_level, record_level == CapabilityLevel::kProject
                                            ? record.project_path
                                            : OptionalPath());
  if (!after) return fail(std::move(after.error()));
  return true;
}

Result<std::optional<McpServerRecord>> McpServerRegistry::set_enabled(
    std::string_view id, bool enabled, std::optional<CapabilityLevel> level,
    const OptionalPath& project_path) {
  auto found = find(id, level, project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<McpServerRecord>();
  const CapabilityLevel record_level = level_of(**found);
  const OptionalPath key_path = project_path ? project_path : (*found)->project_path;
  if (auto s = state_.set_enabled("mcp", record_level, (*found)->id(), view_of(key_path), enabled);
      !s)
    return fail(std::move(s.error()));
  return find((*found)->id(), record_level, key_path);
}

Result<std::optional<McpServerRecord>> McpServerRegistry::set_scope(
    std::string_view id, const activation::ActivationScope&) {
  return find(id, std::nullopt, std::nullopt);
}

}  // namespace mcp_servers

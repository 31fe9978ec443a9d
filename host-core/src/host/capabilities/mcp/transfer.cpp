// transfer of the MCP registry: a definition moved to another level or project.
#include <sys/stat.h>

#include <set>
#include <string>

#include "capabilities/directories.h"
#include "capabilities/identifiers.h"
#include "capabilities/mcp/internal.h"
#include "capabilities/mcp/registry.h"
#include "capabilities/moves.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/case.h"

namespace mcp_servers {
namespace ac = agent_capabilities;
namespace fs = std::filesystem;

namespace {

// Within one level nothing moves when both sides name the same project or none; the global
// folder is one folder whatever project a side names.
bool nothing_to_move(const McpTarget& from, const McpTarget& to) {
  if (from.level != to.level) return false;
  if (from.level == CapabilityLevel::kGlobal) return true;
  if (!from.project_path && !to.project_path) return true;
  return from.project_path && to.project_path && ac::same_path(*from.project_path, *to.project_path);
}

bool entry_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<McpServerRecord> McpServerRegistry::transfer(std::string_view id, const McpTarget& from,
                                                    const McpTarget& to) {
  auto found = find(id, from.level, from.project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("MCP_INVALID", "unknown MCP server \"" + std::string(id) + "\"");
  const McpServerRecord record = std::move(**found);
  if (nothing_to_move(from, to)) return record;
  if (record.file.empty()) return fail("MCP_INVALID", "server has no configuration file");

  auto taken = scan_level(to.level, to.project_path);
  if (!taken) return fail(std::move(taken.error()));
  if (taken->size() >= kMaxServersPerLevel) return fail("MCP_INVALID", "at most 128 MCP servers");
  std::set<std::string> taken_ids, taken_labels;
  for (const auto& r : *taken) {
    taken_ids.insert(text::to_lower(r.id()));
    taken_labels.insert(text::to_lower(r.label()));
  }
  auto new_id = ac::suffixed_capability_id(record.id(), taken_ids, kMaxIdBytes);
  if (!new_id) return fail("MCP_INVALID", "no free id at the destination");
  const std::string new_label =
      ac::suffixed_display_name(record.label(), taken_labels, kMaxTextBytes);

  auto text = platform::read_file(record.file);
  if (!text) return fail_text("read " + record.path);
  auto config = read_config(*text);
  if (!config) return fail_text("parse " + record.path);
  const bool renamed = new_id->first != config->id || new_label != config->label;
  if (renamed) {
    config->id = new_id->first;
    config->label = new_label;
    if (config->label.size() > kMaxTextBytes) return fail("MCP_INVALID", "label is too long");
  }

  auto dest_dir = ac::capability_dir(to.level, view_of(to.project_path), "servers");
  if (!dest_dir) return fail(std::move(dest_dir.error()));
  const fs::path dest = *dest_dir / (new_id->first + ".json");
  if (renamed) {
    if (entry_exists(dest))
      return fail("MCP_INVALID", "destination already exists: " + dest.string());
    TRY(write_definition(dest, *config));
    // A source left behind would list the definition at both levels.
    if (auto s = platform::remove_file(record.file); !s)
      return fail_text("remove " + record.path + ": " + s.error().message);
    TRY(platform::owe_dir_sync(record.file.parent_path()));
  } else if (auto s = ac::move_capability_file(record.file, dest); !s) {
    return fail(std::move(s.error()));
  }

  // The enable entry follows the definition, disabled ones staying disabled.
  const OptionalPath to_project =
      to.level == CapabilityLevel::kProject ? to.project_path : OptionalPath();
  if (auto s = ac::set_moved_capability_state(state_, "mcp", from.level, record.id(),
                                              view_of(record.project_path), to.level,
                                              view_of(to_project), new_id->first, record.enabled);
      !s)
    return fail(std::move(s.error()));

  auto moved = find(new_id->first, to.level, to.project_path);
  if (!moved) return fail(std::move(moved.error()));
  if (!*moved) return fail("MCP_INVALID", "moved server was not found");
  return std::move(**moved);
}

}  // namespace mcp_servers

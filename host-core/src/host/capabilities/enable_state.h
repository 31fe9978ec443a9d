// Enable state of agent capabilities: one store per capability kind ("skills", "mcp",
// "subagents", "subagent-builtins"), mirrored in `agent-capabilities/<kind>.json` under the data
// root. A capability without an entry is enabled, so the stores hold the exceptions: capabilities
// switched off and per-project overrides of global capabilities.
//
// File format (written pretty, two-space indent, no final newline; an empty map is {}):
//   {
//     "values": {
//       "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"review\"}": false
//     }
//   }
// Each key is the compact JSON text of a capability identity with `kind`, `level`, `id` and,
// when a project is given, `project_path` (normalised), in that order, least escaping. Lookups
// compare key texts byte for byte; the data relocation command writes keys with the same
// writer. Readers of key texts (disabled_ids, prune, forget) are lenient: any member order,
// white space, `project_path` absent or null, unknown members skipped; `kind`, `level` and `id`
// must be present strings.
//
// Which entries exist: a project capability has at most a false entry (level "project" with its
// path); a global capability has at most a false entry without path, plus per-project overrides
// (level "global" with a path) holding true or false, written only when they differ from the
// global value at the time they are set.
//
// Lifecycle: the file is read once, by `load`, and is never overwritten by a store that could
// not take in what it holds:
//   * a file that cannot be read at all (permission refused, an I/O error, too many open
//     files, a folder in its place, ...) is left where it is, untouched: the store starts empty
//     for this run (every capability of the kind counts as enabled), every save fails with the
//     read's cause (so the empty map never replaces the file), and the next start reads the file
//     again. A warning says so;
//   * a file whose content is damaged (it does not read as the format above) is moved aside as
//     "<kind>.json.unreadable-<UTC time>" with a warning naming both files, and the store keeps
//     the entries of its whole lines (the writer's one entry per line), which are written back
//     at once; every capability without a readable entry counts as enabled, as absence always
//     does. Should the move fail, the file stays where it is and every save fails instead of
//     replacing it.
// Every change is saved at once (platform::save_file: through a temporary sibling, so a failed
// save leaves the old file whole, or in place where the folder takes no new entry); a failed save
// keeps the change in memory and the next successful save writes the whole map. The folder is
// created 0700 and new files 0600, like the rest of the data root.
//
// Thread safety: none of its own. The stores live inside the application state and are used
// under the state lock only.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/levels.h"
#include "error.h"

namespace agent_capabilities {

// The key text of one capability identity (project path normalised when given).
std::string state_key(std::string_view kind, CapabilityLevel level, std::string_view id,
                      const std::optional<std::string_view>& project);

class CapabilityState {
 public:
  // Reads `<data_root>/agent-capabilities/<kind>.json`. Never fails: a missing file gives an
  // empty store and creates nothing; one that cannot be read gives an empty store that saves
  // nothing; a malformed one (a non-boolean value included) is kept aside and gives the entries
  // of its whole lines (see above).
  static CapabilityState load(const std::filesystem::path& data_root, std::string kind);

  const std::string& kind() const { return kind_; }
  const std::filesystem::path& file() const { return file_; }
  const std::map<std::string, bool>& values() const { return values_; }

  // The stored value of this identity, if any.
  std::optional<bool> get(std::string_view kind, CapabilityLevel level, std::string_view id,
                          const std::optional<std::string_view>& project) const;

  // Absence means enabled. Project level: its own entry. Global with a project: the override
  // when present, else the global entry. Global without a project: the global entry.
  bool enabled(std::string_view kind, CapabilityLevel level, std::string_view id,
               const std::optional<std::string_view>& project) const;

  // Project level and global without a project: enabling removes the entry, disabling stores
  // false. Global with a project: an override is stored only when it differs from the global
  // value, else removed. Always saves (also when nothing changed); the result is the save's.
  Status set_enabled(std::string_view kind, CapabilityLevel level, std::string_view id,
                     const std::optional<std::string_view>& project, bool enabled);

  // Ids stored false under this kind and level without a project path, ascending by bytes.
  std::vector<std::string> disabled_ids(std::string_view kind, CapabilityLevel level) const;

  // After a scan of one level found `live_ids`: drops every unparseable key, then every entry of
  // this kind and level whose id is not live (global: overrides included; project: entries
  // without a path, all of them when `project` is absent, else those of the same path). Saves
  // only when something was removed. Call it only after a listing that worked and that read every
  // file it listed: a file that is there but could not be read (permission refused, an I/O
  // error) may hold any id, so its "off" entry must outlive that scan.
  Status prune(std::string_view kind, CapabilityLevel level,
               const std::optional<std::string_view>& project,
               const std::set<std::string>& live_ids);

  // Drops unparseable keys and every entry of this identity (global: with all its overrides;
  // project: the same path, or both without one). Does not save; true when the map shrank.
  bool forget(std::string_view kind, CapabilityLevel level, std::string_view id,
              const std::optional<std::string_view>& project);

  // Writes the whole map (creating the folder when missing). Fails, writing nothing, while the
  // file is left in place unread: it could not be read at start-up, or was damaged and could not
  // be moved aside. The failure names the file and the cause.
  Status save() const;

 private:
  // Leaves the file that could not be read (`cause`) as it is and refuses every save; logs it.
  void keep_file_not_read(std::string cause);
  // Moves the damaged file aside (`cause`: what is wrong with it) and writes the entries read
  // back from it; logs what it did.
  void keep_unreadable_file(const std::string& cause);

  std::string kind_;
  std::filesystem::path file_;
  std::map<std::string, bool> values_;
  // Set while the file is left in place unread: why every save is refused ("could not be read
  // at start-up and is kept as it is: <cause>").
  std::optional<std::string> save_refusal_;
};

}  // namespace agent_capabilities

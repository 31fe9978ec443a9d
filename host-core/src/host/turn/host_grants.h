// What the user answered about hosts that a filtered network's commands asked to reach (host
// requests of the permission manager): for the rest of a session, allowed or refused; for good,
// allowed in the session's project.
//
// Session answers are held in memory only, like the session grants of tools: a restart forgets
// them. A project's allowed hosts are kept in the key-value table, namespace
// "projectAllowedHosts", key the canonical project path (db/projects.h), as a list of host
// patterns (common/egress/host_pattern.h) in the order they were allowed; a command's proxy adds
// them to the setting's `shellSandbox.allowedHosts` for every session of that project. The data
// root is out of every sandbox's sight, so no command can add to them.
//
// Thread safety: none of their own. HostGrants lives in the application state; every function
// runs while the caller holds the state lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace permissions {

inline constexpr std::string_view kProjectAllowedHostsNs = "projectAllowedHosts";

// How long a host request waits for the user's answer before it times out and its connections
// are refused: as long as a tool call's request budget lets its permission request wait beyond
// the tool's own time (serve/budget.h, kToolBudgetSlackMs), since the command's own time-out
// keeps running meanwhile.
inline constexpr std::chrono::milliseconds kHostAnswerTimeout{210'000};

// "host:port", IPv6 addresses in brackets: the key of an answer and the pattern stored for it.
std::string host_port_key(std::string_view host, uint16_t port);

struct SessionHosts {
  std::set<std::string, std::less<>> allowed;  // host_port_key
  std::set<std::string, std::less<>> refused;
};
// Session id -> its answers.
using HostGrants = std::unordered_map<std::string, SessionHosts>;

// The project's allowed hosts: an empty list when none are stored or the stored value is no list
// of strings (a value that does not read is not trusted to allow anything). Errors: SQLite's.
Result<std::vector<std::string>> project_allowed_hosts(db::model::Database& db,
                                                       std::string_view project_path);

// Adds `pattern` to the project's list unless it is there already; the row is synced to the
// device before this returns (the user was told the host is allowed for good). A stored value
// that does not read is replaced. Errors: SQLite's; "project path must not be blank".
Status add_project_allowed_host(db::model::Database& db, std::string_view project_path,
                                std::string_view pattern);

}  // namespace permissions

// Command shells: which shell ids exist, where bash is, and the catalogue the desktop shows.
//
// Everything here is computed afresh on each call (no cache), so installing bash or changing
// QUOR_AGENT_BASH is seen at the next call. Free of shared state; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.h"

namespace tools::shell {

enum class Platform { Posix, Windows };

struct ShellOption {
  std::string id;
  std::string label;
  std::string dialect;
  bool available = false;
  bool isDefault = false;
};

struct ShellCatalog {
  std::string configuredId;
  std::optional<ShellOption> effective;
  bool fallback = false;
  std::vector<ShellOption> choices;
};

// True exactly for "bash", "git-bash", "windows-pwsh", "windows-powershell" and "cmd".
bool is_known_shell_id(std::string_view id);

// Path of the bash program: QUOR_AGENT_BASH when set (no fallback), else the fixed locations,
// else PATH. Fails with the user-facing message.
Result<std::string> find_bash();

// The shell program for one shell id on one platform, or the failure message.
Result<std::string> resolve_shell_for_platform(Platform platform, std::string_view id);

// The catalogue for an optional configured id (this host offers bash only).
ShellCatalog catalog(const std::optional<std::string>& configured_id);

// JSON forms (keys sorted, as every generic value the host writes).
nlohmann::json to_json(const ShellOption& option);
nlohmann::json to_json(const ShellCatalog& catalog);

// Whether a path names a regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::string& path);

}  // namespace tools::shell

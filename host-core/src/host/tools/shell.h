// Command shells: which shell ids exist, where bash is, the catalogue the desktop shows, and the
// program and arguments that run one command in a shell.
//
// Everything here is computed afresh on each call (no cache), so installing bash or changing
// QUOR_AGENT_BASH is seen at the next call. Free of shared state; safe on any thread, also under
// the application-state lock. The user's login-shell PATH (probed once per process) and the
// lookup of other user programs live in tools/login_path.h.
//
// PATH lookups here skip entries that are not absolute: a relative entry would find programs
// in whatever folder the host happens to run in.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tools::shell {

// The shell choice and invocation take the platform as a parameter; this host always passes
// Posix, the Windows rules give every catalogue id a defined behaviour.
enum class Platform { Posix, Windows };

inline constexpr std::string_view kBashEnv = "QUOR_AGENT_BASH";
inline constexpr size_t kWindowsCommandLineLimit = 32767;  // UTF-16 code units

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

// The shell program to start for one call.
struct ResolvedShell {
  std::string program;
};

// The program and its arguments (after argv[0]), in order.
struct ShellInvocation {
  std::string program;
  std::vector<std::string> args;
};

// True exactly for "bash", "git-bash", "windows-pwsh", "windows-powershell" and "cmd".
bool is_known_shell_id(std::string_view id);

// Where find_bash looks, in order: `configured` (the variable's value when set; then nothing
// else is tried), the fixed locations, the absolute entries of `path` joined with "bash".
struct BashLookup {
  std::optional<std::string> configured;
  std::vector<std::string> fixed;
  std::optional<std::string> path;
};

// The lookup from this process's environment: QUOR_AGENT_BASH, then /bin/bash, /usr/bin/bash,
// /usr/local/bin/bash, /opt/homebrew/bin/bash, then PATH.
BashLookup bash_lookup_from_env();

// Path of the bash program. Fails with "QUOR_AGENT_BASH points to '<value>', which is not an
// executable file" (a configured value that does not qualify) or "No usable command shell was
// found. Install or enable a supported shell and try again."
Result<std::string> find_bash();
Result<std::string> find_bash_in(const BashLookup& lookup);

// The shell program for one shell id on one platform. Failures: "unknown command shell id
// '<id>'", "command shell '<id>' is not available on this platform", "command shell '<id>' is
// not available on Windows", "Command Prompt is not available on this platform", "PowerShell 7
// is not available on this platform", "Windows PowerShell is not available on this platform",
// and find_bash's texts.
Result<ResolvedShell> resolve_shell_for_platform(Platform platform, std::string_view id);

// The invocation that runs `command` in the shell. A command holding a NUL fails first
// ("command contains an embedded NUL"). Posix: bash runs it as `-lc -- <command>` ("--" ends the
// shell's options, so no command text is ever read as one). Windows: git-bash
// `--noprofile --norc -c -- <command>`, cmd `/D /Q /V:OFF /S /C "chcp 65001>nul && <command>"`,
// PowerShell with a UTF-8 wrapper; and the command line (one unit per argument plus the
// UTF-16 length of the program and of every argument) must not exceed 32767 ("command line is
// too long for Windows (<n> UTF-16 code units; maximum is 32767)"). Those two refusals carry the
// code INVALID_ARGUMENT, as the command is at fault; the others carry none.
Result<ShellInvocation> build_invocation_for_platform(Platform platform, std::string_view id,
                                                      ResolvedShell program,
                                                      std::string_view command);

// The catalogue for an optional configured id (this host offers bash only).
ShellCatalog catalog(const std::optional<std::string>& configured_id);

// JSON forms (keys sorted, as every generic value the host writes).
nlohmann::json to_json(const ShellOption& option);
nlohmann::json to_json(const ShellCatalog& catalog);

// Whether a path names a regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::string& path);

// The absolute entries of a colon-separated search path, in order (empty and relative entries
// left out).
std::vector<std::string_view> absolute_path_entries(std::string_view path_var);

}  // namespace tools::shell

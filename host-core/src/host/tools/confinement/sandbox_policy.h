// What a Bash call's sandbox allows (the host's side; the runner enforces it, runner_sandbox.h):
// the setting `shellSandbox`, the level of a call, the paths the runner is given, and the
// `sandbox` member of the call's result.
//
// Levels: "workspace-write" (writes in the workspace, the scratch folder, the private /tmp and
// the setting's writable roots), "read-only" (the scratch folder and /tmp only; plan and goal
// sessions always, unless the setting is off), "off" (the setting says so: not confined), and
// "none" (the call asked to leave the sandbox and the user allowed it).
//
// Denied at every confined level (hidden, so absent or empty): the data root except the
// session's scratch folder, the user's credential stores (protected_names.h, beneath the home
// folder), the setting's deniedPaths, the sockets of the desktop: $XDG_RUNTIME_DIR (else
// /run/user/<uid>), and the socket paths that DBUS_SESSION_BUS_ADDRESS, AT_SPI_BUS_ADDRESS,
// SSH_AUTH_SOCK, GPG_AGENT_INFO and WAYLAND_DISPLAY name, screen's folders ($SCREENDIR,
// ~/.screen), and the machine's run folders (/run, /var/run: the daemons' sockets), in which
// only what name resolution reads is put back. Read-only even beneath a writable folder, and not
// to be made where absent: the protected paths (protected_paths) that lie beneath one.
//
// Pure functions except where said; safe from any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tools/runner/runner_sandbox.h"

namespace tools {

// Whether `path` is `root` or lies beneath it, both absolute and resolved alike (as the paths of
// this policy are): compared as text, a whole component at a time.
bool beneath(const std::string& root, const std::string& path);

// The global agents folder, which no confined tool may write: $QUOR_AGENT_AGENTS_DIR when it is
// absolute, else `home`/.agents ("/nonexistent/.agents" without a home folder).
std::filesystem::path global_agents_dir(const std::optional<std::filesystem::path>& home);

// The setting, as read (each key defaulted when absent).
struct SandboxSetting {
  std::string mode = "workspace-write";
  // Whether the command's network reaches beyond its own loopback. `network` "ask" (filtered
  // host by host; the default when the setting names none) sets network_ask and leaves `network`
  // false: a filtered command reaches only what the host lets through, and nothing without it.
  // A stored true keeps the network unfiltered.
  bool network = false;
  bool network_ask = true;
  std::vector<std::string> allowed_hosts;  // host patterns (common/egress/host_pattern.h)
  std::vector<std::string> denied_hosts;
  std::vector<std::string> writable_roots;
  std::vector<std::string> denied_paths;
};

// The message for an invalid `shellSandbox` value (exact texts: "shellSandbox must be an
// object", "shellSandbox.mode must be workspace-write, read-only or off", "shellSandbox.network
// must be true, false or \"ask\"", "shellSandbox.allowedHosts must be a list of host patterns
// (example.org, *.example.org, optionally :port)" (and the same for deniedHosts), followed by
// ": <entry>" for the first entry that is no pattern, "shellSandbox.writableRoots must be a list
// of absolute paths",
// "shellSandbox.deniedPaths must be a list of absolute paths", "shellSandbox.writableRoots
// must not lie inside a denied path: <root> is inside <denied>", the denied set including the
// data root `data_root` and the credential stores of `home` when given); none when valid.
std::optional<std::string> sandbox_setting_error(const nlohmann::json& value,
                                                 const std::optional<std::filesystem::path>& data_root,
                                                 const std::optional<std::filesystem::path>& home);

// The setting in the settings object `settings`: the defaults when there is none (no settings,
// not an object, no `shellSandbox` member, or null). A stored value is checked again as
// settings.set checks it (sandbox_setting_error with the data root `data_root` and the home
// folder's credential stores denied): one edited by hand or written by another version may not
// pass, and is never read as a looser one. Errors (SANDBOX_UNAVAILABLE): "the stored
// shellSandbox setting is invalid: <message> (set shellSandbox again)".
Result<SandboxSetting> read_sandbox_setting(const std::optional<nlohmann::json>& settings,
                                            const std::filesystem::path& data_root);

// The level a call runs at: "off" when the setting is off; "none" when it asked to leave the
// sandbox (the permission step allowed it); "read-only" for plan and goal sessions; else the
// setting's mode.
std::string sandbox_level(const SandboxSetting& setting, std::string_view session_mode,
                          bool leaves_sandbox);

// Whether the call's args ask to leave the sandbox: "sandbox" is exactly "none".
bool leaves_sandbox(const nlohmann::json& args);
// INVALID_ARGUMENT text for an args.sandbox other than absent, null or "none"; none when fine.
std::optional<std::string> sandbox_arg_error(const nlohmann::json& args);

struct SandboxPlace {
  std::filesystem::path workspace;
  std::optional<std::filesystem::path> scratch_dir;
  std::optional<std::filesystem::path> data_root;
  // Whether build_runner_sandbox makes empty the absent paths that a mount must cover and that
  // the command could make itself (below), so that they are kept read-only or hidden like the
  // rest: for a sandbox a command will run in, not for a look at the rules.
  bool make_empty_paths = false;
};

// The paths no confined tool may write, nor create where they are absent, whatever its level
// lets it write: the global agents folder ($QUOR_AGENT_AGENTS_DIR, else ~/.agents), the
// workspace's .agents, the data root `data_root` when given, the names of the table of
// protected_names.h (the workspace's and its repositories' editor folders, .gitmodules and hook
// managers' configurations; the home folder's start-up files, git configuration, the agent's
// global configuration and the folders of PATH in it), and, for every repository the
// workspace holds (its own, nested ones at any depth: repo_finder.h) or lies in, what git reads
// to decide what to run (git_protected.h: configurations and what they include, hooks, the
// core.hooksPath folder, commondir, gitdir and `.git` pointer files, submodules' and linked
// worktrees' folders). A path protects itself and everything beneath it. Absolute, resolved as
// far as they exist (links followed); some may be absent. Reads the file system; the
// repositories of a workspace are found without a walk on every call (repo_finder.h). Safe from
// any thread.
std::vector<std::string> protected_paths(const std::filesystem::path& workspace,
                                         const std::optional<std::filesystem::path>& data_root);

// The kind (protected_names.h: "git", "editor", "hook-manager", "startup", "agents") of each of
// the protected paths that the table of names gives, by its path as protected_paths gives it;
// the others are git's and the agents folders'. Costs what protected_paths costs (kept).
std::vector<std::pair<std::string, std::string>> protected_kinds(
    const std::filesystem::path& workspace);

// The runner's sandbox for a confined level. Reads the file system (canonical paths, which of
// the denied paths exist is left to the runner, the protected paths) and the environment. Whatever `setting` holds, a writable root never puts back part of what is hidden.
// With `place.make_empty_paths`, first makes empty each absent protected path beneath a
// writable folder that git reads as it reads none when empty (a git folder's missing hooks
// folder, a core.hooksPath folder not made yet, a config.worktree the configuration asks for,
// an included file inside a git folder, outside every working tree of the repositories or
// ignored by the one it lies in: git_ignored.h; an included file in a working tree that does not
// ignore it, with the folders above it, and an entry in that working tree's info/exclude that
// keeps it out of the user's git: git_exclude.h), each absent folder of the table of
// protected_names.h (the workspace's editor folders, the home folder's ~/.config/autostart,
// ~/.local/bin, ...: an empty folder reads as none), and
// each absent commondir of a git folder beneath one,
// made holding "." (the folder itself, which git reads as none; written beside it and linked
// into place, so that it is never there empty), which the mounts then keep read-only like the
// rest; and each absent credential store beneath a writable folder (the home folder as the
// workspace or a writable root; a folder of mode 0700, or a file of mode 0600 for .netrc and
// .git-credentials, as each program reads an empty one as none), which is then hidden, so that
// one the user fills later, while a job of the call runs, stays out of its reach: a mount needs
// something there to cover, and a folder the command writes cannot be shown as it was. The
// same for each absent deniedPaths entry beneath a writable folder: an empty file of mode 0600
// (with the folders above it), or an empty folder of mode 0700 for an entry written with a
// trailing "/". Entries of info/exclude made for placeholders that are no longer needed (the file
// is no longer included, or holds something now) are removed, and so is such a placeholder
// beneath a writable folder while it is still empty and no longer included. The submodules'
// configurations that name core.worktree are listed in `without_worktree` (runner_sandbox.h).
// Errors (SANDBOX_UNAVAILABLE): "the workspace <path> lies inside the denied path <path>", "the
// writable root <path> lies inside the denied path <path>".
Result<RunnerSandbox> build_runner_sandbox(const std::string& level, const SandboxSetting& setting,
                                           const SandboxPlace& place);

// What a call may make that git outside the sandbox would read to decide what to run, and that
// no mount can keep from being made (a mount needs something there to cover, and git itself must
// make files in the same folders): a protected path absent when the call starts (one that could
// not be made before it) and a repository made in the workspace (which
// the user's repository runs code of once it is registered there with `git add`). Taken before
// the call (cheap: the protected paths of `sandbox` looked at, the workspace's repositories as
// repo_finder.h keeps them).
struct GitBefore {
  std::string workspace;
  std::vector<std::string> absent;        // protected paths that were absent
  std::vector<std::string> repositories;  // the `.git` entries of the workspace's repositories
  bool watches_repositories = false;      // the workspace may be written: new ones are looked for
};
GitBefore git_before(const RunnerSandbox& sandbox, const std::string& workspace);

// What of `before` the call made: the paths that were absent and exist now, and the repositories
// found now that were not then; relative to the workspace when inside it, sorted.
std::vector<std::string> git_created(const GitBefore& before);

// The result's `sandbox` member: {level, network} plus `refused` when the failed command's
// output shows a refusal of the sandbox: a line saying "Permission denied", "Operation not
// permitted" or "Read-only file system" about a path outside the folders the command could
// write (`writable`), or one inside them that is read-only. The path named is the one the error
// is about, as the program wrote it (not the program's own path at the head of the line); a
// relative one is judged from `workspace`. With the network off or filtered, a connection that
// could not be made gives the network's line. `network` is the setting's value: true, false or
// "ask". `git_created` (git_created), when not empty, is given as `gitCreated`, whether the
// command failed or not.
nlohmann::json sandbox_result(const std::string& level, const nlohmann::json& network, bool failed,
                              std::string_view output, const std::vector<std::string>& writable,
                              const std::string& workspace,
                              const std::vector<std::string>& git_created = {});

// The proxy of filtered sandboxes: {running, channels, connections, address}, the address being
// where commands find it inside their sandbox.
nlohmann::json sandbox_proxy_health();

// app.health's report: {available, level, network, enforcedBy, missing, proxy} for the setting; for a
// stored setting that cannot be read, the defaults' level and network, not available, and the
// error's text among what is missing.
nlohmann::json sandbox_health(const Result<SandboxSetting>& setting);

}  // namespace tools

// The shell sandbox's rules as the file tools obey them: what a session's sandbox level denies
// to reads (the data root except the session's scratch folder, the credential stores, the
// setting's deniedPaths, the desktop's sockets) and protects from writes (all of that, the
// agents folders, what git reads to decide what to run, and at a confined level everything
// outside the folders that level lets a command write). The sets are those of the runner's
// sandbox (tools/confinement/sandbox_policy.h build_runner_sandbox), so a file tool never does what
// a Bash call of the same session could not.
//
// The permission step asks the policy which confined path a call touches (`find`); such a call
// is never decided automatically (the user is asked, plan and goal sessions deny it). The tools
// ask again on the paths they really reach once links are resolved (`check`), with the paths
// the user allowed for that call, so a path changed between the question and the run is
// refused rather than written. A search over a folder that holds denied paths leaves them out
// (`denied_beneath`) and says so.
//
// Paths are compared as real paths (links resolved as far as the path exists, the rest as
// written), component by component. At level "off" nothing is confined.
//
// Thread safety: a Policy is an immutable value once built; share it freely. Building one reads
// the file system and the environment.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tools/tool_error.h"

namespace tools {
struct SandboxSetting;  // tools/confinement/sandbox_policy.h
struct SandboxPlace;
}  // namespace tools

namespace tools::confinement {

enum class Access { kRead, kWrite };

// A confined path a call touches: the real path, whether it is read or written, and why it is
// confined: "data-root", "credential-store", "denied-path", "desktop-socket" (denied to reads and
// writes), "agents", "git", "editor", "hook-manager", "startup" (protected from writes:
// protected_names.h), "outside-writable" (a write outside the level's writable folders),
// "setting-unusable" (while the stored setting cannot be used: a read outside the workspace and
// the scratch folder, a write outside the scratch folder).
struct Finding {
  std::string path;
  Access access = Access::kRead;
  std::string kind;

  bool operator==(const Finding&) const = default;
};

// One entry of the permission request's `confined` member: {access: "read" | "write", kind,
// path}.
nlohmann::json to_json(const Finding& finding);

// The request's reason for the finding: "Reads a path the sandbox denies: <path> (<why>)",
// "Writes a path the sandbox protects: <path> (<why>)", "Writes outside the folders the
// sandbox lets commands write (<level>): <path>", or "Reads|Writes <path> while the stored
// shellSandbox setting cannot be used".
std::string reason(const Finding& finding, std::string_view level);

class Policy {
 public:
  // Level "off": nothing confined.
  Policy() = default;

  // The policy of a confined level ("workspace-write" or "read-only") for the place; any other
  // level confines nothing. Errors as build_runner_sandbox's (SANDBOX_UNAVAILABLE).
  static Result<Policy> build(const std::string& level, const SandboxSetting& setting,
                              const SandboxPlace& place);

  // The policy while the stored setting cannot be used (what it held may have been tighter than
  // the defaults): the defaults' denied and protected paths, and "setting-unusable" for any
  // other read outside the workspace and the scratch folder and any other write outside the
  // scratch folder. Errors as build's.
  static Result<Policy> uncertain(const SandboxPlace& place);

  const std::string& level() const { return level_; }
  bool confines() const { return level_ == "workspace-write" || level_ == "read-only"; }

  // Whether `real` (a real path) may be read or written; the finding when it may not.
  std::optional<Finding> check(Access access, const std::string& real) const;

  // The denied paths that exist strictly beneath the real folder `root` (a search of `root` must
  // leave them out), in the order of the denied set.
  std::vector<std::string> denied_beneath(const std::string& root) const;

 private:
  struct Entry {
    std::string path;
    std::string kind;
  };
  std::optional<Finding> denied(Access access, const std::string& real) const;

  std::string level_ = "off";
  bool uncertain_ = false;
  std::vector<std::string> readable_;  // uncertain: the workspace and the scratch folder
  std::vector<Entry> denied_;          // hidden from the command
  std::vector<std::string> put_back_;  // shown again beneath a hidden folder
  std::vector<Entry> protected_;       // read-only even beneath a writable folder
  std::vector<std::string> writable_;  // the level's writable folders
};

// The real path a tool argument names, as the tools resolve it (relative to the workspace,
// links resolved through the deepest existing ancestor); none when it cannot be resolved (the
// tool then reports why itself).
std::optional<std::string> real_argument(const std::filesystem::path& workspace,
                                         const std::string& argument);

// The confined paths a call of `tool_name` with `args` touches, each once: Read's `path`; Glob's
// and Grep's search root (`path`, else the workspace); Write's and Edit's `path` written, and
// the destination of every MV of an Edit's line-tagged `ops`. Empty for other tools or when
// nothing is confined.
std::vector<Finding> find_in_call(const Policy& policy, std::string_view tool_name,
                                  const nlohmann::json& args,
                                  const std::filesystem::path& workspace);

// What a running file tool checks: the session's policy and the paths the user allowed for this
// one call. A null CallConfinement (or a policy that confines nothing) allows everything.
struct CallConfinement {
  std::shared_ptr<const Policy> policy;
  std::vector<std::string> allowed;  // real paths the user was asked about and allowed

  // SANDBOX_DENIED when `path` (resolved to its real path) is confined and not among the allowed
  // paths: "<reason>; the user was not asked for it".
  ToolResult<void> check(Access access, const std::filesystem::path& path) const;
  // The denied paths a search of the folder `root` leaves out, relative to its real path (none
  // when unconfined).
  std::vector<std::string> left_out(const std::filesystem::path& root) const;
};

}  // namespace tools::confinement

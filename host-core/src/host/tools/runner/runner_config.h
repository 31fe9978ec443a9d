// The shell runner's start record and its frame: a 4-byte little-endian length N (1 to 1 MiB,
// kRunnerConfigMaxBytes) followed by N bytes of JSON, written once by the host on the runner
// child's standard input.
//
// JSON form: {"program":…,"args":[…],"workspace":…,"scratchDir":…,"envPath":…,"sandbox":…,
// "proxySocket":…} in this order, an absent optional field written as null. "sandbox" (runner_sandbox.h) is
// {"level":…,"network":…,"writable":[…],"readOnly":[…],"hidden":[…],"uncovered":[…],"tmp":…,
// "withoutWorktree":[…]}.
// Read strictly: unknown and repeated keys are refused, "program", "args" and "workspace" are
// required, "scratchDir", "envPath", "sandbox" and "proxySocket" may be missing or null, only white space may
// follow the object.
//
// Prepare frame: a length word with its top bit set (kRunnerPrepareFlag; the rest is N as above)
// carries, instead of a start record, the "sandbox" object alone: the sandbox a waiting (spare)
// runner may make ahead of its call (runner_sandbox.h). The host writes at most one, before the
// start frame.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tools/runner/runner_sandbox.h"

namespace tools {

// Room for a sandbox that protects the git folders of a workspace holding hundreds of
// repositories (a few hundred bytes each).
inline constexpr size_t kRunnerConfigMaxBytes = size_t(1) << 20;
inline constexpr uint32_t kRunnerPrepareFlag = 0x80000000u;

struct ToolRunnerStartConfig {
  std::string program;                     // the executable the runner starts
  std::vector<std::string> args;           // its arguments, after argv[0]
  std::string workspace;                   // the command's working folder
  std::optional<std::string> scratch_dir;  // "scratchDir": given to the command as TARN_SCRATCH_DIR
  std::optional<std::string> env_path;     // "envPath": replaces the command's PATH ("" allowed)
  std::optional<RunnerSandbox> sandbox;    // "sandbox": the command runs confined (runner_sandbox.h)
  // "proxySocket": a sandbox without network reaches the host's proxy through this Unix socket
  // (runner_forward.h), and the command's environment names the proxy.
  std::optional<std::string> proxy_socket;
};

// Checks in this order, the first failure wins:
//   "runner config has an invalid shell program"             program empty or holding NUL
//   "runner config has an invalid workspace path"            workspace empty or holding NUL
//   "runner config contains an argument with an embedded NUL"
//   "runner config has an invalid scratch directory"         scratchDir given, empty or with NUL
//   "runner config contains an environment PATH with an embedded NUL"
//   "runner config has an invalid sandbox path"           a sandbox path not absolute, or with NUL
//   "runner config has an invalid proxy socket"           proxySocket not absolute, with NUL, or
//                                                         without a sandbox whose network is off
// Nothing else is checked (paths need not be absolute or exist).
Status validate_runner_config(const ToolRunnerStartConfig& config);

// A frame's length word, its first 4 bytes (`word` holds at least 4): the payload's length N
// and whether the top bit marks a prepare frame. None when N is 0 or above kRunnerConfigMaxBytes.
struct RunnerFrameHead {
  size_t length = 0;
  bool prepare = false;
};
std::optional<RunnerFrameHead> decode_runner_frame_head(std::string_view word);

// The frame for a record. Errors: validate_runner_config's texts; "failed to encode shell runner
// config: <field> contains invalid UTF-8" (JSON carries only UTF-8, and a replaced byte would
// name another file); "shell runner config is too large" (JSON above 1 MiB).
Result<std::string> encode_runner_config(const ToolRunnerStartConfig& config);

// Decodes a whole frame (the 4 length bytes, then the payload). Errors, in order:
// "shell runner config frame is truncated" (fewer than 4 bytes), "shell runner config length is
// invalid" (0 or above 1 MiB), "shell runner config frame length does not match its payload"
// (the bytes after the length are not exactly N), "invalid shell runner config JSON: " + the
// strict reader's description, then validate_runner_config's texts.
Result<ToolRunnerStartConfig> decode_runner_config(std::string_view frame);

// The prepare frame for `sandbox`; the errors are encode_runner_config's for its sandbox paths.
Result<std::string> encode_runner_prepare_frame(const RunnerSandbox& sandbox);
// Decodes a whole prepare frame, read as decode_runner_config reads a start frame (the same
// errors; a length word without the top bit is "shell runner config length is invalid").
Result<RunnerSandbox> decode_runner_prepare_frame(std::string_view frame);

}  // namespace tools

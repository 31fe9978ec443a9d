// The shell runner's start frame: a 4-byte little-endian length (1 to 65536) followed by that
// many bytes of a JSON start record, written by the host on the runner child's standard input.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tools {

inline constexpr size_t kRunnerConfigMaxBytes = 65536;

struct ToolRunnerStartConfig {
  std::string program;
  std::vector<std::string> args;
  std::string workspace;                   // the command's working folder
  std::optional<std::string> scratch_dir;  // "scratchDir": given to the command as TARN_SCRATCH_DIR
  std::optional<std::string> env_path;     // "envPath": replaces the command's PATH
};

// Decodes a whole frame (the 4 length bytes, then the payload). Errors:
// "shell runner config frame is truncated" (fewer than 4 bytes, or fewer payload bytes than the
// length says), "shell runner config length is invalid" (0 or above 65536), "shell runner
// config frame length does not match its payload" (bytes after the payload), or
// "invalid shell runner config JSON: " + the strict reader's description.
Result<ToolRunnerStartConfig> decode_runner_config(std::string_view frame);

// The frame for a record: the length, then the record with its keys in declared order
// (program, args, workspace, scratchDir, envPath; absent optional members left out).
// Fails with "shell runner config length is invalid" when the record exceeds 65536 bytes.
Result<std::string> encode_runner_config(const ToolRunnerStartConfig& config);

}  // namespace tools

// Instruction files: the "AGENTS.md" texts that configuration sync carries, the global one
// (~/.tarn/agent/AGENTS.md) and one directly in each project folder.
//
// Reading is lenient, because the files are the user's: a path whose metadata cannot be read
// (missing, access denied) or that is not a regular file (a folder, a symbolic link, a device)
// counts as no file; so does a text that is empty or white space only. Only a failed read of a
// regular file and bytes that are not UTF-8 ("CONFIG_SYNC_INVALID: instruction file is not
// UTF-8") are errors.
//
// Writing never goes through a link: a symbolic link at the target is refused
// ("CONFIG_SYNC_INVALID: instruction file is a symbolic link") and left as it is. The bytes go
// to a sibling ".AGENTS.md.<uuid>.tmp" created exclusively without following links, which is
// then renamed over the target, so a reader sees the old or the new text whole. Missing parent
// folders are created. A failed rename removes the temporary file and fails with
// "CONFIG_SYNC_IO: replace instruction file: <error>". Removing deletes a regular file only.
//
// Thread safety: the functions touch only the given path and may run on any thread; callers
// serialise writers of one path (the apply runs under the application state lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace config_sync::domains::capture_impl {

inline constexpr std::string_view kInstructionFileName = "AGENTS.md";

// <home>/.tarn/agent/AGENTS.md; none when the home folder cannot be found.
std::optional<std::filesystem::path> global_instruction_path();
// The same, failing with "CONFIG_SYNC_INVALID: home directory is unavailable".
Result<std::filesystem::path> global_instruction_path_for_sync();

// The whole text, untrimmed; none for no file, a non-regular file or a blank text.
Result<std::optional<std::string>> read_instruction_file(const std::filesystem::path& path);

Status write_instruction_file(const std::filesystem::path& path, std::string_view bytes);

// Removes a regular file; anything else (nothing there included) succeeds doing nothing, but a
// symbolic link is refused.
Status remove_instruction_file(const std::filesystem::path& path);

}  // namespace config_sync::domains::capture_impl

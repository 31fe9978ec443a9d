// Which program a shell runner (runner.h) is started from.
//
// The runner has one small job, so it has a program of its own, "velt-tool-runner", built from
// the runner's code alone, linked statically and installed beside the host's executable.
// Starting it costs a small part of the CPU time that loading the whole host (over a dozen
// shared objects) would, and a runner starts for every shell command. Where that file is missing, or is not an executable
// regular file, the runner is the host's own executable started again through
// "/proc/self/exe", whose --internal-tool-runner mode runs the same code. Either program is
// given the one argument "--internal-tool-runner" and speaks the same start frame.
//
// The file is looked for at every start (one stat), so a runner program that appears or goes
// away while the host runs is noticed by the next start.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace tools {

inline constexpr std::string_view kToolRunnerProgramName = "velt-tool-runner";
inline constexpr std::string_view kSelfExePath = "/proc/self/exe";

// The runner program in `folder` when an executable regular file by that name is there
// (following links).
std::optional<std::filesystem::path> tool_runner_program_in(const std::filesystem::path& folder);

// The program to start a runner from: the runner program of the runner folder, else
// "/proc/self/exe". Fails with the OS error text when this process's executable cannot be
// resolved (its folder is unknown and the fallback would not start either).
Result<std::string> tool_runner_program();

// The folder searched: the folder of this process's executable, unless set here. Programs whose
// executable lives apart from the runner program (test and benchmark binaries) point it at the
// build's program folder; nullopt restores the default.
void set_tool_runner_folder(std::optional<std::filesystem::path> folder);

}  // namespace tools

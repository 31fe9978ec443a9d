#include "tools/runner/runner_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/fd.h"

namespace tools {

namespace {

struct FolderOverride {
  std::mutex mu;
  std::optional<std::filesystem::path> folder;
};

FolderOverride& folder_override() {
  static FolderOverride* o = new FolderOverride;  // never destroyed: spares start at any time
  return *o;
}

}  // namespace

std::optional<std::filesystem::path> tool_runner_program_in(const std::filesystem::path& folder) {
  std::filesystem::path p = folder / kToolRunnerProgramName;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(p.c_str(), X_OK) != 0)
    return std::nullopt;
  return p;
}

Result<std::string> tool_runner_program() {
  // The executable's own path names its folder; a file replaced since this process started
  // reads as "<path> (deleted)", whose folder is still the right one.
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink(std::string(kSelfExePath).c_str(), exe.data(), exe.size());
  if (n < 0) return fail(platform::os_error(errno));
  exe.resize(size_t(n));
  std::optional<std::filesystem::path> folder;
  {
    FolderOverride& o = folder_override();
    std::lock_guard lk(o.mu);
    folder = o.folder;
  }
  if (!folder) folder = std::filesystem::path(exe).parent_path();
  if (auto lean = tool_runner_program_in(*folder)) return lean->string();
  return std::string(kSelfExePath);
}

void set_tool_runner_folder(std::optional<std::filesystem::path> folder) {
  FolderOverride& o = folder_override();
  std::lock_guard lk(o.mu);
  o.folder = std::move(folder);
}

}  // namespace tools

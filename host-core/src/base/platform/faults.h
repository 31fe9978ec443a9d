// Fault seam of the file layer: lets a test make one kind of file-system call fail for paths
// that contain a given text, so that recovery paths (a write failing half-way, a folder that
// cannot be listed, a rename across volumes) can be exercised on real folders.
//
// Only tests arm faults; production code never does, and an unarmed seam costs one relaxed
// atomic load per call. A fault stays armed until `clear` (or the Armed guard) removes it.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::faults {

enum class Op {
  kWrite,    // replace_file / save_file: half the data is written, then the write fails
  kListDir,  // list_dir: the folder cannot be opened
  kRename,   // rename_path: the rename fails
};

// Arms a fault: calls of `op` on a path whose text contains `path_part` fail with errno `error`.
void arm(Op op, std::string path_part, int error);
// Removes every armed fault.
void clear();
// The errno to fail with, when a fault is armed for this call.
std::optional<int> check(Op op, std::string_view path);

// Arms a fault for its lifetime (test helper).
class Armed {
 public:
  Armed(Op op, std::string path_part, int error) { arm(op, std::move(path_part), error); }
  ~Armed() { clear(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
};

}  // namespace platform::faults

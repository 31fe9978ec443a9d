// Faults injected into the file layer (platform/file.h) for the life of one test object: it
// counts every step the layer asks about and, once told to, fails one kind of step (on every
// path, or only on paths whose text holds a given part), or plays a device that fills up after a
// given number of bytes.
//
// Also: a folder that takes no new entry (ReadOnlyFolder) and a process out of descriptors
// (DescriptorsUsedUp), both of which bind a test run as root, where permission bits do not.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"

namespace test_files {

class FileFaults : public platform::FileFaults {
 public:
  FileFaults() : scope_(*this) {}

  // From now on every `op` step fails with `error` (an errno value) without being done; with a
  // `path_part`, only steps on a path whose text contains it.
  void fail(platform::FileOp op, int error, std::string path_part = {}) {
    std::lock_guard lock(mu_);
    op_ = op;
    error_ = error;
    path_part_ = std::move(path_part);
  }
  // From now on writes act as on a device with `room` bytes left: a write that fits is done, the
  // first that does not puts what fits in the file and fails with ENOSPC, and later ones fail
  // with ENOSPC having written nothing. With a `path_part`, only writes to such paths count.
  void fill_device_after(size_t room, std::string path_part = {}) {
    std::lock_guard lock(mu_);
    room_ = room;
    room_path_part_ = std::move(path_part);
  }
  // From now on nothing fails and the device has room again.
  void heal() {
    std::lock_guard lock(mu_);
    error_ = 0;
    room_.reset();
  }
  // How many `op` steps were asked about (failed ones included).
  int count(platform::FileOp op) const { return counts_[static_cast<int>(op)]; }

  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    ++counts_[static_cast<int>(op)];
    std::lock_guard lock(mu_);
    if (op != op_ || error_ == 0) return 0;
    if (!path_part_.empty() && path.native().find(path_part_) == std::string::npos) return 0;
    return error_;
  }

  WriteOutcome write(const std::filesystem::path& path, size_t size) override {
    std::lock_guard lock(mu_);
    if (!room_) return {size, 0};
    if (!room_path_part_.empty() && path.native().find(room_path_part_) == std::string::npos)
      return {size, 0};
    if (size <= *room_) {
      *room_ -= size;
      return {size, 0};
    }
    const size_t written = *room_;
    room_ = 0;
    return {written, ENOSPC};
  }

 private:
  std::mutex mu_;
  platform::FileOp op_ = platform::FileOp::kOpen;
  int error_ = 0;
  std::string path_part_;
  std::optional<size_t> room_;
  std::string room_path_part_;
  std::atomic<int> counts_[platform::kFileOpCount] = {};
  platform::ScopedFileFaults scope_;  // last: installed once the rest is ready
};

// For the life of the object, every step the file layer asks about is kept in order, with its
// path (what a test of durability reads: which files and folders were forced, and when).
// `on_step`, when set, runs on the asking thread before the step is done.
class StepLog : public platform::FileFaults {
 public:
  struct Step {
    platform::FileOp op;
    std::filesystem::path path;
  };
  StepLog() : scope_(*this) {}

  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    std::function<void(platform::FileOp, const std::filesystem::path&)> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_step;
    }
    // The hook first: a step found in the log has had its hook run.
    if (hook) hook(op, path);
    std::lock_guard lock(mu_);
    steps_.push_back({op, path});
    return 0;
  }

  std::vector<Step> steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    steps_.clear();
  }
  // Whether `op` was asked about for exactly `path`.
  bool has(platform::FileOp op, const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    for (const auto& s : steps_)
      if (s.op == op && s.path == path) return true;
    return false;
  }
  // The position of the first `op` step on exactly `path` (steps().size() when none).
  size_t first(platform::FileOp op, const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < steps_.size(); ++i)
      if (steps_[i].op == op && steps_[i].path == path) return i;
    return steps_.size();
  }

  // Set before the steps of interest begin (read under the log's lock); runs before the step is
  // logged.
  std::function<void(platform::FileOp, const std::filesystem::path&)> on_step;

 private:
  mutable std::mutex mu_;
  std::vector<Step> steps_;
  platform::ScopedFileFaults scope_;  // last: installed once the rest is ready
};

// For the life of the object, `folder` acts as a read-only folder does for anyone but root: a
// file that is not there yet cannot be opened for writing in it (a new entry), and nothing in it
// can be renamed or removed, all with EACCES; a file already in it stays writable in place.
class ReadOnlyFolder : public platform::FileFaults {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder)
      : folder_(std::move(folder)), scope_(*this) {}

  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    if (path.parent_path() != folder_) return 0;
    switch (op) {
      case platform::FileOp::kOpen: {
        std::error_code ec;
        return std::filesystem::symlink_status(path, ec).type() ==
                       std::filesystem::file_type::not_found
                   ? EACCES
                   : 0;
      }
      case platform::FileOp::kRename:
      case platform::FileOp::kRemove:
      case platform::FileOp::kLink:
        return EACCES;
      default:
        return 0;
    }
  }

 private:
  const std::filesystem::path folder_;
  platform::ScopedFileFaults scope_;  // last: installed once the rest is ready
};

// For the life of the object the process has no descriptor left: the soft limit of open files
// is lowered to at most 1024 and every free descriptor below it is taken, so the next open,
// pipe or socket fails with EMFILE, as in a host that has run out. Everything is given back at
// the end. Create it while no other thread of the test opens files.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    if (lowered.rlim_cur > 1024) lowered.rlim_cur = 1024;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      taken_.push_back(fd);
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// A fault put in force by a ReadFault, until it is dropped. Its end is no virtual call: while
// every descriptor is taken, the sanitizer's check of a virtual call cannot open the pipe it
// probes memory with and takes a sound object for a broken one.
struct ReadFaultGuard {
  std::unique_ptr<FileFaults> seam;
  std::unique_ptr<DescriptorsUsedUp> descriptors;
};

// The ways a whole-file read fails that say nothing about the file's content, as a table for
// the readers of state files: permission refused, an I/O error and too many open files through
// the fault seam (on paths holding `path_part`), and too many open files for real. Each `start`
// puts its fault in force until the returned guard is dropped.
struct ReadFault {
  std::string name;
  std::function<ReadFaultGuard()> start;
  int error;
};
inline std::vector<ReadFault> read_faults(const std::string& path_part) {
  auto seam = [path_part](int e) {
    return [path_part, e]() {
      ReadFaultGuard guard;
      guard.seam = std::make_unique<FileFaults>();
      guard.seam->fail(platform::FileOp::kRead, e, path_part);
      return guard;
    };
  };
  return {
      {"permission refused", seam(EACCES), EACCES},
      {"an I/O error", seam(EIO), EIO},
      {"too many open files (fault seam)", seam(EMFILE), EMFILE},
      {"too many open files (descriptors used up)",
       [] {
         ReadFaultGuard guard;
         guard.descriptors = std::make_unique<DescriptorsUsedUp>();
         return guard;
       },
       EMFILE},
  };
}

}  // namespace test_files

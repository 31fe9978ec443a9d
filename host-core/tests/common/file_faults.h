// Faults injected into the file layer (platform/file.h) for the life of one test object: it
// counts every step the layer asks about and, once told to, fails one kind of step (on every
// path, or only on paths whose text holds a given part), or plays a device that fills up after a
// given number of bytes.
#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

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
  std::atomic<int> counts_[8] = {};
  platform::ScopedFileFaults scope_;  // last: installed once the rest is ready
};

}  // namespace test_files

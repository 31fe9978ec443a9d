// Faults injected into the file layer (platform/file.h) for the life of one test object: it
// counts every step the layer asks about and, once told to, fails one kind of step.
#pragma once

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "platform/file.h"

namespace test_files {

class FileFaults : public platform::FileFaults {
 public:
  FileFaults() : scope_(*this) {}

  // From now on every `op` step fails with `error` (an errno value) without being done.
  void fail(platform::FileOp op, int error) {
    op_ = op;
    error_ = error;
  }
  // From now on nothing fails.
  void heal() { error_ = 0; }
  // How many `op` steps were asked about (failed ones included).
  int count(platform::FileOp op) const { return counts_[static_cast<int>(op)]; }

  int inject(platform::FileOp op, const std::filesystem::path&) override {
    ++counts_[static_cast<int>(op)];
    return op == op_.load() ? error_.load() : 0;
  }

 private:
  std::atomic<platform::FileOp> op_{platform::FileOp::kOpen};
  std::atomic<int> error_{0};
  std::atomic<int> counts_[4] = {};
  platform::ScopedFileFaults scope_;  // last: installed once the rest is ready
};

}  // namespace test_files

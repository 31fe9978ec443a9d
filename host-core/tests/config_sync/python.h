// Cross-checks against Debian's Python: a script and its input files in a temporary folder, run
// as a child process, its results read back from files.
//
// The interpreter is /usr/bin/python3 on purpose: another python3 earlier in PATH may lack the
// Debian modules (python3-cryptography, python3-argon2) that `./dev setup` installs.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "common/files.h"

namespace sync_test {

inline constexpr const char* kPython = "/usr/bin/python3";

// A fresh folder under the system temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("velt-sync-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `script` as script.py in `dir` and runs it there with `dir` as its only argument.
// Returns true on exit status 0; otherwise records a test failure with the script's standard
// error.
inline bool run_python(const std::filesystem::path& dir, const std::string& script) {
  test_files::write(dir / "script.py", script);
  const std::string cmd = std::string(kPython) + " '" + (dir / "script.py").string() + "' '" +
                          dir.string() + "' 2> '" + (dir / "stderr.txt").string() + "'";
  const int rc = std::system(cmd.c_str());
  if (rc != 0) {
    ADD_FAILURE() << "python exited with " << rc << ":\n" << test_files::read(dir / "stderr.txt");
    return false;
  }
  return true;
}

}  // namespace sync_test

// Interposes fsync for the whole test binary: the transcript code calls the C library's fsync,
// and a definition in the executable takes precedence, so tests can count syncs and make them
// fail without a seam in the production code.
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "fixture.h"

namespace txtest {
std::atomic<int> fsync_calls{0};
std::atomic<bool> fail_fsync{false};
}  // namespace txtest

extern "C" int fsync(int fd) {
  txtest::fsync_calls.fetch_add(1);
  if (txtest::fail_fsync.load()) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

#include "runtime/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace runtime {

Result<WakeFd> WakeFd::make() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(platform::os_error("eventfd", errno));
  return WakeFd(platform::UniqueFd(fd));
}

void WakeFd::signal() const noexcept {
  const uint64_t one = 1;
  // Only EAGAIN can fail here (the counter is full), and a full counter is readable anyway.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeFd::clear() const noexcept {
  uint64_t value;
  (void)!::read(fd_.get(), &value, sizeof value);
}

}  // namespace runtime

// A descriptor that a thread can make readable to wake another thread out of poll(2).
//
// Kit primitives that are otherwise waited on through a condition variable hand one out (see
// WatchReceiver::wakeup()), so code that must wait on them together with pipes and child
// processes can do so in one poll instead of one thread per source.
//
// signal() makes fd() readable (level-triggered) until clear() is called; several signals
// before a clear() count as one. Backed by an eventfd, close-on-exec and non-blocking.
//
// Thread safety: signal() may be called from any thread, also while the reader polls; clear()
// by the polling thread.
#pragma once

#include "error.h"
#include "platform/fd.h"

namespace runtime {

class WakeFd {
 public:
  // Error: the system could not give an event descriptor ("eventfd: <os error>").
  static Result<WakeFd> make();

  WakeFd(WakeFd&&) noexcept = default;
  WakeFd& operator=(WakeFd&&) noexcept = default;
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  int fd() const { return fd_.get(); }
  void signal() const noexcept;
  void clear() const noexcept;

 private:
  explicit WakeFd(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

}  // namespace runtime

#include "platform/relay_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

Result<RelayPipe> RelayPipe::make() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(os_error("pipe", errno));
  RelayPipe p;
  p.read_.reset(fds[0]);
  p.write_.reset(fds[1]);
  int cap = ::fcntl(fds[1], F_GETPIPE_SZ);
  p.cap_ = cap > 0 ? size_t(cap) : 4096;
  return p;
}

bool RelayPipe::pump(int from, int to) {
  for (;;) {
    bool moved = false;
    while (!front_.empty()) {
      ssize_t n = ::send(to, front_.data(), front_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        front_.erase(0, size_t(n));
        moved = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      return false;
    }
    if (!eof_ && held_ < cap_) {
      ssize_t n = ::splice(from, nullptr, write_.get(), nullptr, cap_ - held_,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held_ += size_t(n);
        full_ = false;
        moved = true;
      } else if (n == 0) {
        eof_ = true;
      } else if (errno == EAGAIN) {
        // Nothing to read, or a pipe full by its slots (a slot may hold less than a page): with
        // bytes held, reading waits until some are written, so that a full pipe cannot spin.
        full_ = held_ > 0;
      } else if (errno != EINTR) {
        return false;
      }
    } else if (held_ >= cap_) {
      full_ = true;
    }
    if (front_.empty() && held_ > 0) {
      ssize_t n =
          ::splice(read_.get(), nullptr, to, nullptr, held_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        held_ -= size_t(n);
        full_ = false;
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (!moved) break;
  }
  if (eof_ && held_ == 0 && front_.empty() && !shut_) {
    ::shutdown(to, SHUT_WR);
    shut_ = true;
  }
  return true;
}

}  // namespace platform

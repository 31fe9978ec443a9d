// One direction of a byte relay between two stream sockets (the egress proxy's): what one
// socket receives waits in a pipe of its own until the other accepts it, moved with splice(2),
// so that the bytes never pass through user space and cost no user-space buffer. A few bytes the
// relay itself adds in front of the relayed ones (a proxy's answer to CONNECT, a request head it
// rewrote) go first, with send(2).
//
//   auto half = RelayPipe::make();
//   half->push_front("HTTP/1.1 200 Connection established\r\n\r\n");
//   // on readiness of either socket:
//   if (!half->pump(from, to)) ...  // the connection is done for
//   // interest: from readable while half->wants_read(), to writable while half->wants_write()
//
// Both sockets must be non-blocking. pump() moves until neither side moves any more, so it suits
// edge-triggered readiness: after it, `from` has nothing to give or the pipe is full, and `to`
// takes nothing more or everything was written. When the pipe is full, pump() reads again as
// soon as it has written some.
//
// The pipe holds at most its capacity (64 KB by default, less when the user's pipes already hold
// the system's soft limit of pages): kernel memory, not the process's.
//
// Thread safety: a plain value owner (one thread at a time).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/fd.h"

namespace platform {

class RelayPipe {
 public:
  // Errors: the pipe could not be made ("pipe: <os text>", e.g. out of descriptors).
  static Result<RelayPipe> make();

  RelayPipe(RelayPipe&&) noexcept = default;
  RelayPipe& operator=(RelayPipe&&) noexcept = default;

  // Bytes to write to `to` before any relayed one.
  void push_front(std::string_view bytes) { front_.append(bytes); }

  // Moves bytes from `from` through the pipe to `to` until neither moves. False when either
  // socket failed (a reset, a peer gone): the relay is done for. When `from` ends and everything
  // it sent was written, shuts down `to`'s writing side (once).
  bool pump(int from, int to);

  bool wants_read() const { return !eof_ && !full_; }
  bool wants_write() const { return !front_.empty() || held_ > 0; }
  // `from` ended and `to` was told.
  bool finished() const { return shut_; }
  // `from` ended (maybe with bytes still to write).
  bool ended() const { return eof_; }

 private:
  RelayPipe() = default;
  UniqueFd read_, write_;
  std::string front_;
  size_t held_ = 0;    // bytes in the pipe
  size_t cap_ = 0;     // the pipe's capacity
  bool full_ = false;  // the last read found the pipe full (or nothing to read with bytes held)
  bool eof_ = false;
  bool shut_ = false;
};

}  // namespace platform

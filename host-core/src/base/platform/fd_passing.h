// Descriptors passed over a Unix stream socket (SCM_RIGHTS), one byte carrying each: how the
// sandbox's forwarder hands an accepted connection to the host's proxy.
//
// Thread safety: plain functions over the caller's sockets.
#pragma once

#include <vector>

#include "platform/fd.h"

namespace platform {

// Sends `byte` with a copy of `fd` over `socket` (the caller keeps its own), sendmsg(2) with
// `flags` and MSG_NOSIGNAL, retried on EINTR. Failure: the bare operating-system error (EAGAIN
// from a non-blocking socket whose peer's queue is full).
Status send_descriptor(int socket, int fd, char byte, int flags);

struct ReceivedDescriptors {
  size_t bytes = 0;           // 0: the peer ended and nothing came
  std::vector<UniqueFd> fds;  // every descriptor that came, owned, close-on-exec
  bool truncated = false;     // more came than one: the kernel closed those beyond the first
};

// One recvmsg(2) of one byte with room for one descriptor, with `flags` and MSG_CMSG_CLOEXEC,
// retried on EINTR. Failure: the bare operating-system error (EAGAIN when nothing has come on a
// non-blocking socket).
Result<ReceivedDescriptors> receive_descriptor(int socket, int flags);

}  // namespace platform

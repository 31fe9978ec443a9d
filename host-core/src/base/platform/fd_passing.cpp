#include "platform/fd_passing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// A message of one byte with room for one descriptor.
struct OneByteMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  OneByteMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  OneByteMessage(const OneByteMessage&) = delete;
  OneByteMessage& operator=(const OneByteMessage&) = delete;
};

}  // namespace

Status send_descriptor(int socket, int fd, char byte, int flags) {
  OneByteMessage m;
  m.byte = byte;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  while (::sendmsg(socket, &m.msg, flags | MSG_NOSIGNAL) < 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

Result<ReceivedDescriptors> receive_descriptor(int socket, int flags) {
  OneByteMessage m;
  ssize_t n;
  while ((n = ::recvmsg(socket, &m.msg, flags | MSG_CMSG_CLOEXEC)) < 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  ReceivedDescriptors got;
  got.bytes = static_cast<size_t>(n);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c != nullptr; c = CMSG_NXTHDR(&m.msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
      got.fds.emplace_back(received);
    }
  }
  got.truncated = (m.msg.msg_flags & MSG_CTRUNC) != 0;
  return got;
}

}  // namespace platform

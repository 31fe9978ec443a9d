// The address of a Unix socket at any path. A path that does not fit sockaddr_un's 108 bytes
// (a socket deep below a data root) is reached through its folder, opened for the address's
// life, as "/proc/self/fd/<n>/<name>": binding and connecting then work wherever /proc is
// mounted (the host, and a sandbox with a /proc of its own).
//
//   auto address = platform::UnixAddress::make(path);
//   if (address) ::connect(fd, address->sockaddr(), address->length());
//
// Thread safety: one owner; the folder's descriptor is close-on-exec.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

#include "error.h"
#include "platform/fd.h"

namespace platform {

class UnixAddress {
 public:
  // Errors: the folder cannot be opened ("<folder>: <os error>"); the name alone is too long.
  static Result<UnixAddress> make(const std::string& path);

  const ::sockaddr* sockaddr() const { return reinterpret_cast<const ::sockaddr*>(&addr_); }
  socklen_t length() const { return sizeof addr_; }

 private:
  UnixAddress() = default;
  ::sockaddr_un addr_{};
  UniqueFd folder_;  // kept open while the address is in use
};

}  // namespace platform

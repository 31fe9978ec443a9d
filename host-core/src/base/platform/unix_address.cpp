#include "platform/unix_address.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform {

Result<UnixAddress> UnixAddress::make(const std::string& path) {
  UnixAddress a;
  a.addr_.sun_family = AF_UNIX;
  std::string shown = path;
  if (path.size() >= sizeof a.addr_.sun_path) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    a.folder_.reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.folder_) return fail_text(folder + ": " + std::strerror(errno));
    shown = "/proc/self/fd/" + std::to_string(a.folder_.get()) + "/" +
            path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (shown.size() >= sizeof a.addr_.sun_path)
      return fail_text("the socket's name is too long: " + path);
  }
  std::memcpy(a.addr_.sun_path, shown.c_str(), shown.size() + 1);
  return a;
}

}  // namespace platform

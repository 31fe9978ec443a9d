#include "platform/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tactile::platform {

EventLog::EventLog(const char* path) {
  if (path != nullptr && *path != '\0') {
    fd_ = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
}

EventLog::~EventLog() {
  if (fd_ >= 0) ::close(fd_);
}

void EventLog::Write(const nlohmann::json& line) {
  if (fd_ < 0) return;
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a test log that cannot be written only loses lines
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tactile::platform

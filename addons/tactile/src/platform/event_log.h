// EventLog: the fake desktop's record of what the add-on did, one JSON object per line appended to
// the file named by TACTILE_FAKE_EVENTS (nothing is recorded when the variable is unset).
//
// Thread safety: Write may be called from any thread; each line is written whole with one write
// to a descriptor opened with O_APPEND.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace tactile::platform {

class EventLog {
 public:
  explicit EventLog(const char* path);  // null or empty: records nothing
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  void Write(const nlohmann::json& line);

 private:
  std::mutex mu_;
  int fd_ = -1;
};

}  // namespace tactile::platform

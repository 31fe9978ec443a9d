#include "sessions/startup.h"

#include <nlohmann/json.hpp>

namespace sessions {

Result<size_t> recover_orphaned_sessions(db::model::Database&) { return size_t{0}; }

Result<std::vector<std::pair<std::string, nlohmann::json>>> recover_inflight_messages(
    db::model::Database&, bool) {
  return std::vector<std::pair<std::string, nlohmann::json>>{};
}

}  // namespace sessions

#include "rpc/scheduled_tools.h"

#include <nlohmann/json.hpp>

namespace rpc::scheduled_tools {

nlohmann::json definitions() { return nlohmann::json::array(); }

bool recognizes(std::string_view) { return false; }

}  // namespace rpc::scheduled_tools

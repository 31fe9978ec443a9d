#include "common/outgoing.h"

#include <nlohmann/json.hpp>

#include "common/messages.h"

namespace rpc {

void send_notification(Outgoing& out, std::string_view method, nlohmann::json params) {
  out.send(notification_line(method, params));
}

void emit_notification(Outgoing& out, std::string_view method, nlohmann::json params) {
  send_notification(out, method, std::move(params));
}

}  // namespace rpc

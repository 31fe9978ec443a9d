// The outgoing queue: complete JSON lines (each ending in a line feed) on their way to the
// writer thread `tarn-host-stdout`, and the notification helpers that feed it.
//
// Many senders (the serve loop, every request, background loops), one receiver (the writer).
// The queue closes when the last sender copy is gone; the writer then drains it and stops.
//
// Thread safety: copy the sender to share it; each copy is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/queue.h"

namespace rpc {

using Outgoing = runtime::QueueSender<std::string>;
using OutgoingReceiver = runtime::QueueReceiver<std::string>;

// Queues the notification {"jsonrpc":"2.0","method":…,"params":…}. Never fails for the caller:
// when the queue is closed the notification is dropped silently.
void send_notification(Outgoing& out, std::string_view method, nlohmann::json params);

// The same step for code written as a sequence of waits; it completes at once.
void emit_notification(Outgoing& out, std::string_view method, nlohmann::json params);

}  // namespace rpc

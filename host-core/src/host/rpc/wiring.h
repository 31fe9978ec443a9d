// What the serve loop runs, handed in once by main: the handler of every request (the method
// table), the testing host's budget override and the background loops (configuration sync, the
// transcript check's pass and its settler).
//
// The serve loop knows lines, requests, slots and budgets, not methods: it reaches the methods
// only through this record, so the normal host and the testing host (with its extra methods)
// share one transport.
//
// Thread safety: filled before serving starts and only read afterwards; `handle` is called
// concurrently from every request thread, each of `background` once on a thread of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error_object.h"
#include "common/outgoing.h"
#include "app/state.h"

namespace rpc {

using HandlerResult = std::expected<nlohmann::json, JsonRpcError>;

struct ServeWiring {
  // Answers one request inside the request's context; may throw runtime::Cancelled.
  std::function<HandlerResult(const state::SharedStateHandle& state, Outgoing& out,
                              std::string_view method, nlohmann::json params)>
      handle;
  // Replaces every request's budget (only the testing host sets it).
  std::optional<uint64_t> budget_override_ms;
  // Background loops, each on a thread of its own under its name, from start until it returns (a
  // loop whose work is done) or its context is cancelled at shutdown.
  struct Background {
    std::string name;
    std::function<void(state::SharedStateHandle state, Outgoing out)> run;
  };
  std::vector<Background> background;
};

}  // namespace rpc

// The host's request path in this process: an application state on a data root, past its
// handshake, and calls through the method dispatcher. Notifications go to a queue nobody reads.
// A failing call ends the benchmark with the method's error.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace bench {

class InProcessHost {
 public:
  explicit InProcessHost(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    auto st = state::AppState::open(root);
    if (!st) fail("open: " + st.error().message);
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    state_->lock()->mark_handshake_done();
    auto [tx, rx] = runtime::make_queue<std::string>();
    out_ = std::move(tx);
    rx_ = std::move(rx);
  }

  nlohmann::json call(std::string_view method, nlohmann::json params) {
    auto r = rpc::handle_request(state_, out_, method, std::move(params));
    if (!r) fail(std::string(method) + ": " + r.error().to_json_text());
    return std::move(*r);
  }

  const state::SharedStateHandle& state() const { return state_; }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
  }

  state::SharedStateHandle state_;
  rpc::Outgoing out_;
  rpc::OutgoingReceiver rx_;
};

}  // namespace bench

// A host on a data root whose requests run through the request path as served
// (rpc::run_request: the request's context, its owed forces ended before the answer), for tests
// of what an answer promises.
//
//   test_served::Host h(root);
//   ASSERT_TRUE(h.open()) << h.error();
//   json settings = h.call("settings.get", json::object());
//
// The handshake counts as done. Notifications are kept until notes() reads them. Not
// thread-safe: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"
#include "rpc/dispatch.h"
#include "rpc/wiring.h"
#include "runtime/queue.h"
#include "serve/request.h"
#include "sessions/transcript_follow.h"

namespace test_served {

class Host {
 public:
  explicit Host(const std::filesystem::path& root) {
    auto st = state::AppState::open(root);
    if (!st) {
      error_ = st.error().message;
      return;
    }
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    state_->lock()->mark_handshake_done();
    auto [tx, rx] = runtime::make_queue<std::string>();
    out_ = std::move(tx);
    rx_ = std::move(rx);
    wiring_.handle = &handled;
  }
  bool open() const { return state_ != nullptr; }
  // Why the state did not open.
  const std::string& error() const { return error_; }

  // The answer's result, or its error object under "error".
  nlohmann::json call(const std::string& method, nlohmann::json params) {
    std::optional<std::string> failure;
    std::string line =
        rpc::run_request(state_, wiring_, out_,
                         rpc::IncomingRequest{nlohmann::json(++id_), method, params}, failure);
    nlohmann::json answer = nlohmann::json::parse(line);
    if (answer.contains("error")) return nlohmann::json{{"error", answer["error"]}};
    return answer["result"];
  }

  // What the background check of every transcript does for these sessions: each transcript
  // read whole and followed (announced with "session.changed" where it changed the row).
  void check_transcripts(const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      auto st = state_->lock();
      auto followed = sessions::follow_transcript(st->db, out_, id, true);
      EXPECT_TRUE(followed) << id << ": " << followed.error().message;
    }
  }

  // The params of every notification `method` sent so far.
  std::vector<nlohmann::json> notes(const std::string& method) {
    while (auto line = rx_.try_recv()) {
      nlohmann::json n = nlohmann::json::parse(*line, nullptr, false);
      if (n.is_object() && n.contains("method")) sent_.push_back(std::move(n));
    }
    std::vector<nlohmann::json> out;
    for (const auto& n : sent_)
      if (n["method"] == method) out.push_back(n["params"]);
    return out;
  }

 private:
  static rpc::HandlerResult handled(const state::SharedStateHandle& state, rpc::Outgoing& out,
                                    std::string_view method, nlohmann::json params) {
    return rpc::handle_request(state, out, method, std::move(params));
  }

  state::SharedStateHandle state_;
  rpc::ServeWiring wiring_;
  rpc::Outgoing out_;
  rpc::OutgoingReceiver rx_;
  std::vector<nlohmann::json> sent_;
  std::string error_;
  int id_ = 0;
};

}  // namespace test_served

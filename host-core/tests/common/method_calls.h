// Calls of the method dispatcher on a real application state, as the serve loop makes them.
//
//   class MyMethods : public ::testing::Test, protected test_rpc::MethodCalls {
//     void SetUp() override { ASSERT_TRUE(open(root_.path())); }
//     void TearDown() override { close(); }
//   };
//
// Notifications the handlers send go to a queue nobody reads. Not thread-safe: one test thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace test_rpc {

class MethodCalls {
 protected:
  // Opens the application state on `root` and completes the handshake.
  ::testing::AssertionResult open(const std::filesystem::path& root) {
    auto st = state::AppState::open(root);
    if (!st) return ::testing::AssertionFailure() << "open: " << st.error().message;
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    auto hs = call("app.handshake", nlohmann::json{{"protocolVersion", 11}});
    if (!hs) return ::testing::AssertionFailure() << "handshake: " << hs.error().to_json_text();
    return ::testing::AssertionSuccess();
  }
  void close() { state_.reset(); }

  rpc::HandlerResult call(std::string_view method,
                          nlohmann::json params = nlohmann::json::object()) {
    return rpc::handle_request(state_, out_, method, std::move(params));
  }
  // The answer of a call that must succeed (a failure fails the test and gives null).
  nlohmann::json ok(std::string_view method, nlohmann::json params = nlohmann::json::object()) {
    auto r = call(method, params);
    EXPECT_TRUE(r) << method << " " << params.dump() << ": " << (r ? "" : r.error().to_json_text());
    return r ? *r : nlohmann::json();
  }
  // The error as {code, errorCode, message}; null when the call succeeded.
  nlohmann::json error(std::string_view method,
                       nlohmann::json params = nlohmann::json::object()) {
    auto r = call(method, std::move(params));
    if (r) return nlohmann::json();
    return nlohmann::json{{"code", r.error().code},
                          {"errorCode", r.error().error_code.value_or("")},
                          {"message", r.error().message}};
  }

  std::shared_ptr<state::SharedState> state_;
  std::pair<runtime::QueueSender<std::string>, runtime::QueueReceiver<std::string>> queue_ =
      runtime::make_queue<std::string>();
  runtime::QueueSender<std::string>& out_ = queue_.first;
};

}  // namespace test_rpc

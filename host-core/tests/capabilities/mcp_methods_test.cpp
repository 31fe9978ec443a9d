// File-system failures under the `mcp.*` methods, which only an in-process fault can cause:
// they reach the desktop as 1000 INTERNAL with the registry's text, never as success.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "../common/file_faults.h"
#include "mcp_fixture.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace mcp_test {
namespace {

using nlohmann::json;

class McpMethods : public McpTest {
 protected:
  void SetUp() override {
    auto st = state::AppState::open(data_root());
    ASSERT_TRUE(st) << st.error().message;
    state_ = std::make_shared<state::SharedState>(std::move(*st));
    ASSERT_TRUE(call("app.handshake", json{{"protocolVersion", 11}}));
  }
  void TearDown() override { state_.reset(); }

  rpc::HandlerResult call(const char* method, json params) {
    return rpc::handle_request(state_, out_, method, std::move(params));
  }

  std::shared_ptr<state::SharedState> state_;
  std::pair<runtime::QueueSender<std::string>, runtime::QueueReceiver<std::string>> queue_ =
      runtime::make_queue<std::string>();
  runtime::QueueSender<std::string>& out_ = queue_.first;
};

TEST_F(McpMethods, FailedDeletesAreInternalErrors) {
  ASSERT_TRUE(call("mcp.upsert", json{{"id", "g"}, {"transport", "stdio"}, {"command", "run"}}));
  put_project("g.json", def("g", "Project G"));
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kRemove, EACCES, (global_dir() / "g.json").string());

  const json transfer = {{"id", "g"},
                         {"from", {{"level", "global"}}},
                         {"to", {{"level", "project"}, {"projectPath", project()}}}};
  for (const auto& [method, params] :
       {std::pair{"mcp.remove", json{{"id", "g"}}}, std::pair{"mcp.transfer", transfer}}) {
    auto r = call(method, params);
    ASSERT_FALSE(r) << method << ": " << r->dump();
    EXPECT_EQ(r.error().code, 1000) << method;
    EXPECT_EQ(r.error().error_code, "INTERNAL") << method;
    EXPECT_EQ(r.error().message.rfind("remove " + (global_dir() / "g.json").string() + ": ", 0), 0u)
        << r.error().message;
  }
  faults.heal();
  auto listed = call("mcp.list", json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["servers"].size(), 1u);
  EXPECT_EQ((*listed)["statuses"], json::array());
}

}  // namespace
}  // namespace mcp_test

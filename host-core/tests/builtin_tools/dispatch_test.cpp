// The built-in tool dispatch: where each name goes, how outcomes become results, and that an
// abandoned file tool keeps its capacity until its work is over.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "builtin_tools/grep_fixture.h"
#include "common/wait.h"
#include "platform/file.h"
#include "runtime/cancel.h"
#include "tools/dispatch.h"

namespace grep_test {
namespace {

using tools::ToolsExecuteParams;
using tools::ToolsExecuteResult;

ToolsExecuteParams call(std::string name, json args) {
  ToolsExecuteParams p;
  p.session_id = "s1";
  p.tool_call_id = "c1";
  p.tool_name = std::move(name);
  p.args = std::move(args);
  p.mode = "agent";
  return p;
}

class Dispatch : public ::testing::Test {
 protected:
  json run(const std::string& name, const json& args, bool external = false) {
    ToolsExecuteResult r = tools::execute_tool_with_path_access(
        call(name, args), w.root(), w.scratch(), external,
        tools::hashline::store::HashlineContext{"s1", store}, nullptr);
    return tools::to_json(r);
  }
  GrepWorkspace w;
  std::shared_ptr<tools::hashline::store::HashlineStore> store =
      tools::hashline::store::HashlineStore::create();
};

TEST_F(Dispatch, RoutesEveryName) {
  w.put("a.txt", "alpha\n");
  struct Case {
    std::string name;
    json args;
    bool ok;
    std::string error_code;  // empty for a success
    std::string content_key;  // a key of a successful content, or the error text
  } cases[] = {
      {"Read", {{"path", "a.txt"}}, true, "", "tag"},
      {"Glob", {{"pattern", "*.txt"}}, true, "", "matches"},
      {"Grep", {{"pattern", "alpha"}}, true, "", "matches"},
      {"Write", {{"path", "b.txt"}, {"content", "beta\n"}}, true, "", "tag"},
      {"Edit", {{"path", "missing.txt"}, {"tag", "0000"}, {"ops", "CUT 1.=1"}}, false,
       "FILE_NOT_FOUND", ""},
      {"GenerateImages", json::object(), true, "", "authorized"},
      {"read", {{"path", "a.txt"}}, false, "TOOL_NOT_FOUND", "unknown tool: read"},
      {"TodoWrite", json::object(), false, "TOOL_NOT_FOUND", "unknown tool: TodoWrite"},
      {"plugin_x", json::object(), false, "TOOL_NOT_FOUND",
       "plugin_x requires the desktop runner (dispatched via plugins.execute)"},
      {"mcp_", json::object(), false, "TOOL_NOT_FOUND",
       "mcp_ requires the desktop runner (dispatched via plugins.execute)"},
  };
  for (const Case& c : cases) {
    json r = run(c.name, c.args);
    EXPECT_EQ(r["ok"], c.ok) << c.name << " " << r.dump();
    EXPECT_EQ(r["toolCallId"], "local");
    EXPECT_TRUE(r["durationMs"].is_number_unsigned());
    if (c.ok) {
      EXPECT_FALSE(r.contains("isError") || r.contains("errorCode") || r.contains("denied"));
      EXPECT_TRUE(r["content"].contains(c.content_key)) << c.name << " " << r.dump();
    } else {
      EXPECT_EQ(r["isError"], true);
      EXPECT_EQ(r["errorCode"], c.error_code) << c.name;
      EXPECT_EQ(r["content"]["code"], c.error_code);
      if (!c.content_key.empty()) {
        EXPECT_EQ(r["content"]["error"], c.content_key);
      }
    }
  }
  EXPECT_EQ(run("GenerateImages", json::object())["content"], json({{"authorized", true}}));
  EXPECT_TRUE(fs::exists(w.root() / "b.txt"));
}

TEST_F(Dispatch, ShapesToolErrors) {
  fs::create_directories(w.root() / "dir");
  json dir = run("Read", {{"path", "dir"}});
  EXPECT_EQ(dir["errorCode"], "INVALID_ARGUMENT");
  EXPECT_EQ(dir["denied"], false);
  const json& c = dir["content"];
  EXPECT_EQ(c["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(c["suggestedTool"], "Glob");
  EXPECT_EQ(c["suggestedArgs"], json({{"path", "dir"}, {"pattern", "**/*"}}));
  EXPECT_NE(c["error"].get<std::string>().find("is a directory"), std::string::npos);

  json outside = run("Read", {{"path", "../x"}});
  EXPECT_EQ(outside["errorCode"], "PATH_OUTSIDE_WORKSPACE");
  EXPECT_EQ(outside["denied"], true);

  json bad = run("Grep", {{"pattern", 1}});
  EXPECT_EQ(bad["content"], json({{"code", "INVALID_ARGUMENT"}, {"error", "pattern required"}}));
}

TEST_F(Dispatch, BashExitCodesDecideSuccess) {
  fs::remove_all(w.scratch());
  json zero = run("Bash", {{"command", "echo hi"}});
  EXPECT_EQ(zero["ok"], true) << zero.dump();
  EXPECT_FALSE(zero.contains("isError"));
  EXPECT_EQ(zero["content"]["stdout"], "hi\n");
  EXPECT_TRUE(fs::is_directory(w.scratch()));  // made before the call
  json two = run("Bash", {{"command", "echo out; exit 2"}});
  EXPECT_EQ(two["ok"], false);
  EXPECT_EQ(two["isError"], true);
  EXPECT_EQ(two["errorCode"], "TOOL_FAILED");
  EXPECT_EQ(two["content"]["exitCode"], 2);
  EXPECT_EQ(two["content"]["stdout"], "out\n");  // the whole Bash result stays

  tools::BashExecutionOptions options = tools::BashExecutionOptions::local("bash", 60000);
  options.tool_call_id = "call-9";
  ToolsExecuteResult r = tools::execute_tool_with_path_access(
      call("Bash", {{"command", "true"}}), w.root(), w.scratch(), false, std::nullopt, &options);
  EXPECT_EQ(r.tool_call_id, "call-9");
  EXPECT_EQ(r.command_shell_id, "bash");
  EXPECT_TRUE(r.ok);
}

TEST(DispatchBashResult, NonZeroAndFloatExitCodesFail) {
  struct Case {
    json value;
    bool failed;
  } cases[] = {
      {{{"exitCode", 0}}, false},   {{{"exitCode", 2}}, true},   {{{"exitCode", nullptr}}, true},
      {{{"exitCode", 0.0}}, true},  {{{"exitCode", -1}}, true},  {{{"exitCode", "0"}}, false},
      {{{"stdout", ""}}, false},    {json::array(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::bash_result_failed(c.value), c.failed) << c.value;
}

// A file fault that holds the Edit's write until the test lets it go.
class HeldWrite : public platform::FileFaults {
 public:
  HeldWrite() : scope_(*this) {}
  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    if (op != platform::FileOp::kWrite || path.native().find("held.txt") == std::string::npos) {
      return 0;
    }
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return 0;
  }
  bool entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
  platform::ScopedFileFaults scope_;
};

TEST_F(Dispatch, AbandonedEditKeepsTheSessionsMutationSlotUntilItEnds) {
  w.put("held.txt", "one\n");
  auto read = run("Read", {{"path", "held.txt"}});
  const std::string tag = read["content"]["tag"];
  auto budget = tool_budget::ToolBudget::create();
  auto first = budget->admit_or_enqueue("s1", "Edit");
  ASSERT_TRUE(first && std::holds_alternative<tool_budget::ToolPermit>(*first));
  tool_budget::ToolPermit permit = std::move(std::get<tool_budget::ToolPermit>(*first));

  HeldWrite held;
  auto ctx = runtime::RequestCtx::make();
  std::atomic<bool> cancelled{false};
  std::thread request([&] {
    runtime::CtxScope scope(ctx);
    try {
      tools::execute_tool_with_path_access(
          call("Edit", {{"path", "held.txt"}, {"tag", tag}, {"ops", "PUT 1.=1:\n+two"}}),
          w.root(), w.scratch(), false, tools::hashline::store::HashlineContext{"s1", store},
          nullptr, &permit);
    } catch (const runtime::Cancelled&) {
      cancelled = true;
    }
  });
  ASSERT_EVENTUALLY(held.entered());
  ctx->cancel();
  request.join();
  EXPECT_TRUE(cancelled);

  // The request is gone, its Edit still writing: the session's next Edit has to wait.
  auto second = budget->admit_or_enqueue("s1", "Edit");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(std::holds_alternative<tool_budget::QueueGuard>(*second));
  auto& place = std::get<tool_budget::QueueGuard>(*second);
  EXPECT_FALSE(place.admitted());
  held.release();
  ASSERT_EVENTUALLY(place.admitted());
  ASSERT_EVENTUALLY(test_files::read(w.root() / "held.txt") == "two\n");
}

}  // namespace
}  // namespace grep_test

// Workspace resolution for tool calls and plans on a real application state: sessions, projects
// and project groups in a temporary data root, real folders, files and links.
#include "rpc/tool_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/method_calls.h"
#include "db/project_groups.h"
#include "common/scratch.h"

namespace tool_workspace_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json E(int code, const char* word, const std::string& message) {
  return json{{"code", code}, {"errorCode", word}, {"message", message}};
}

json error_of(const rpc::JsonRpcError& e) {
  return json{{"code", e.code}, {"errorCode", e.error_code.value_or("")}, {"message", e.message}};
}

class ToolWorkspace : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open(data_.path()));
    for (const char* dir : {"a", "b/deep", "outer/inner", "elsewhere"})
      fs::create_directories(tree_.path() / dir);
    a_ = fs::canonical(tree_.path() / "a").string();
    b_ = fs::canonical(tree_.path() / "b").string();
    outer_ = fs::canonical(tree_.path() / "outer").string();
    inner_ = outer_ + "/inner";
    test_files::write(fs::path(b_) / "deep/file.txt", "b\n");
    test_files::write(fs::path(inner_) / "f.txt", "i\n");
  }
  void TearDown() override { close(); }

  std::string create(json params = json::object()) {
    return ok("session.create", std::move(params))["session"]["id"].get<std::string>();
  }
  void group(const std::vector<std::string>& folders) {
    auto st = state_->lock();
    auto made = db::project_groups::create_project_group(st->db, "group", folders);
    ASSERT_TRUE(made) << made.error().message;
  }
  // A session row with an id the host never makes (an older or foreign row).
  void insert_session(const std::string& id) {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute_batch(
        "INSERT INTO sessions (id, created_at, updated_at) VALUES ('" + id + "', 1, 1)"));
  }

  test_files::TempDir data_{"velt-ws-data"};
  test_files::TempDir tree_{"velt-ws-tree"};
  std::string a_, b_, outer_, inner_;
};

TEST_F(ToolWorkspace, CallWorkspaceFollowsTheGroupRootOfAnAbsolutePath) {
  group({a_, b_});
  group({outer_, inner_});
  const std::string in_a = create({{"projectPath", a_}});
  const std::string in_inner = create({{"projectPath", inner_}});
  struct Case {
    std::string session;
    json args;
    std::string want;
  } cases[] = {
      {in_a, json::object(), a_},
      {in_a, {{"path", "deep/file.txt"}}, a_},
      {in_a, {{"path", 5}}, a_},
      {in_a, json("not an object"), a_},
      {in_a, {{"path", b_ + "/deep/file.txt"}}, b_},
      {in_a, {{"path", b_}}, b_},
      // A file that does not exist yet still resolves through its deepest existing ancestor.
      {in_a, {{"path", b_ + "/missing/new.txt"}}, b_},
      {in_a, {{"path", b_ + "/deep/../deep/x"}}, b_},
      {in_a, {{"path", tree_.path().string() + "/elsewhere/x"}}, a_},
      {in_a, {{"path", "/"}}, a_},
      // Nested roots: the first root in stored order that holds the file wins.
      {in_inner, {{"path", inner_ + "/f.txt"}}, outer_},
      {in_inner, {{"path", "f.txt"}}, inner_},
  };
  auto st = state_->lock();
  for (const auto& c : cases) {
    auto got = rpc::resolve_tool_workspace_for_call(*st, c.session, c.args);
    ASSERT_TRUE(got) << c.args.dump() << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.args.dump();
  }
}

TEST_F(ToolWorkspace, ProjectPathIsUsedAsStoredEvenWhenItIsGone) {
  const std::string id = create({{"projectPath", a_}});
  fs::remove_all(a_);
  auto st = state_->lock();
  auto got = rpc::resolve_tool_workspace(*st, id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a_);
  auto persisted = rpc::resolve_persisted_project_workspace(*st, id);
  ASSERT_TRUE(persisted);
  EXPECT_EQ(*persisted, std::optional<std::string>(a_));
}

TEST_F(ToolWorkspace, SessionWithoutProjectWorksInItsPrivateScratchFolder) {
  const std::string id = create();
  const fs::path want = data_.path() / "scratch" / id;
  auto st = state_->lock();
  for (int round = 0; round < 2; ++round) {
    auto got = rpc::resolve_tool_workspace(*st, id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want.string());
    struct stat info;
    ASSERT_EQ(::stat(want.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u) << "round " << round;
  }
  // The scratch root itself goes too when it is missing.
  fs::remove_all(data_.path() / "scratch");
  auto again = rpc::resolve_tool_workspace(*st, id);
  ASSERT_TRUE(again);
  struct stat info;
  ASSERT_EQ(::stat((data_.path() / "scratch").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // A plain file where the folder belongs is the file system's failure.
  fs::remove_all(want);
  test_files::write(want, "x");
  auto blocked = rpc::resolve_tool_workspace(*st, id);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, 1000);
  EXPECT_EQ(blocked.error().error_code, "INTERNAL");
  EXPECT_NE(blocked.error().message.find("create folder"), std::string::npos);
}

TEST_F(ToolWorkspace, UnusableIdsAndMissingSessions) {
  insert_session("has/slash");
  insert_session("has.dot");
  const std::string gone = create({{"projectPath", a_}});
  const std::string marked = create();
  ok("session.delete", {{"id", gone}});
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute_batch("UPDATE sessions SET deleted_at = 1 WHERE id = '" +
                                          marked + "'"));
  }
  const json invalid = E(1000, "INTERNAL", "temporary session has an invalid id");
  const json missing = E(1007, "SESSION_NOT_FOUND", "session not found");
  const json plan_missing = E(1015, "PLAN_SESSION_NOT_FOUND", "PLAN_SESSION_NOT_FOUND");
  struct Case {
    std::string session;
    json tool;
    json plan;
  } cases[] = {
      {"has/slash", invalid, E(1015, "PLAN_WORKSPACE_REQUIRED", "PLAN_WORKSPACE_REQUIRED")},
      {"has.dot", invalid, E(1015, "PLAN_WORKSPACE_REQUIRED", "PLAN_WORKSPACE_REQUIRED")},
      {gone, missing, plan_missing},
      {marked, missing, plan_missing},
      {"", missing, plan_missing},
  };
  auto st = state_->lock();
  for (const auto& c : cases) {
    auto tool = rpc::resolve_tool_workspace(*st, c.session);
    ASSERT_FALSE(tool) << c.session;
    EXPECT_EQ(error_of(tool.error()), c.tool) << c.session;
    auto call = rpc::resolve_tool_workspace_for_call(*st, c.session, {{"path", b_}});
    ASSERT_FALSE(call) << c.session;
    EXPECT_EQ(error_of(call.error()), c.tool) << c.session;
    auto plan = rpc::resolve_plan_workspace(*st, c.session);
    ASSERT_FALSE(plan) << c.session;
    EXPECT_EQ(error_of(plan.error()), c.plan) << c.session;
  }
  EXPECT_FALSE(fs::exists(data_.path() / "scratch" / "has.dot"));
}

TEST_F(ToolWorkspace, PlanWorkspaceIsTheProjectOnly) {
  const std::string with = create({{"projectPath", a_}});
  const std::string without = create();
  auto st = state_->lock();
  auto plan = rpc::resolve_plan_workspace(*st, with);
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, a_);
  auto optional = rpc::resolve_plan_workspace_if_available(*st, with);
  ASSERT_TRUE(optional);
  EXPECT_EQ(*optional, std::optional<std::string>(a_));

  auto required = rpc::resolve_plan_workspace(*st, without);
  ASSERT_FALSE(required);
  EXPECT_EQ(error_of(required.error()),
            E(1015, "PLAN_WORKSPACE_REQUIRED", "PLAN_WORKSPACE_REQUIRED"));
  auto none = rpc::resolve_plan_workspace_if_available(*st, without);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  // A plan never falls back to the scratch folder, so nothing was made there.
  EXPECT_FALSE(fs::exists(data_.path() / "scratch" / without));
}

TEST_F(ToolWorkspace, ExternalPathPermissionTable) {
  const fs::path scratch = data_.path() / "scratch" / "s1";
  fs::create_directories(scratch);
  fs::create_directory_symlink(tree_.path() / "elsewhere", fs::path(a_) / "link-out");
  const std::string outside = tree_.path().string() + "/elsewhere/x.txt";
  const std::optional<std::string> ws = a_;
  struct Case {
    std::optional<std::string> workspace;
    std::optional<fs::path> scratch;
    const char* tool;
    json args;
    bool want;
  } cases[] = {
      {ws, scratch, "Read", {{"path", outside}}, true},
      {ws, scratch, "Write", {{"path", outside}}, true},
      {ws, scratch, "Edit", {{"path", tree_.path().string() + "/elsewhere/new/deeper.txt"}}, true},
      {ws, scratch, "Glob", {{"path", "/"}}, true},
      {ws, scratch, "Grep", {{"path", "../elsewhere"}}, true},
      // A link inside the workspace that leads out is outside.
      {ws, scratch, "Read", {{"path", "link-out/x.txt"}}, true},
      {ws, scratch, "Read", {{"path", a_ + "/x.txt"}}, false},
      {ws, scratch, "Read", {{"path", "x.txt"}}, false},
      {ws, scratch, "Read", {{"path", (scratch / "notes.md").string()}}, false},
      {ws, scratch, "Read", {{"path", (scratch / "../s1/notes.md").string()}}, false},
      {ws, std::nullopt, "Read", {{"path", (scratch / "notes.md").string()}}, true},
      {ws, scratch, "Read", {{"path", 7}}, false},
      {ws, scratch, "Read", json::object(), false},
      {ws, scratch, "Bash", {{"path", outside}}, false},
      {ws, scratch, "TodoWrite", {{"path", outside}}, false},
      {ws, scratch, "read", {{"path", outside}}, false},
      {ws, scratch, "plugin_x", {{"path", outside}}, false},
      {std::nullopt, scratch, "Read", {{"path", outside}}, false},
      // The workspace cannot be canonicalised: not "outside", so no reach is granted.
      {tree_.path().string() + "/no-such-folder", scratch, "Read", {{"path", outside}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::requires_external_path_permission(c.workspace, c.scratch, c.tool, c.args),
              c.want)
        << c.tool << " " << c.args.dump() << " ws=" << c.workspace.value_or("none");
  }
}

}  // namespace

}  // namespace tool_workspace_test

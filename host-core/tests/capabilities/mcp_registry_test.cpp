// Scans, lookups, the active set, enable state and removal of the MCP registry on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "../common/file_faults.h"
#include "mcp_fixture.h"

namespace mcp_test {
namespace {

class McpRegistry : public McpTest {};

TEST_F(McpRegistry, ScanSkipsBadFilesKeepsFirstOfAnIdAndSortsByLabel) {
  put_global("a-first.json", def("dup", "Zed first"));
  put_global("b-second.json", def("dup", "Second copy"));
  put_global("named-apart.json", def("docs", "\u00c9dition"));  // Édition sorts after "e"
  put_global("echo.JSON", def("echo", "echo"));
  put_global("bravo.json", def("bravo", "Alpha"));
  put_global("alpha.json", def("alpha", "Alpha"));  // same lower-cased label: by id
  put_global("bad-id.json", def("9x", "Bad"));
  put_global("broken.json", R"({"id": "broken", "label": "B")");
  put_global("null-args.json", def("nullargs", "N", R"("transport": "stdio", "args": null)"));
  put_global("notes.txt", def("txt", "Txt"));
  put_global("latin1.json", "{\"id\": \"lat\", \"label\": \"Caf\xe9\", \"transport\": \"stdio\"}");
  fs::create_directories(global_dir() / "dir.json");
  ASSERT_EQ(::mkfifo((global_dir() / "pipe.json").c_str(), 0600), 0);

  // Labels lower-cased: "alpha" (alpha, bravo: by id), "echo", "zed first", "édition".
  auto records = list(Level::kGlobal);
  EXPECT_EQ(ids(records), (std::vector<std::string>{"alpha", "bravo", "echo", "dup", "docs"}));
  const McpServerRecord& docs = records[4];
  EXPECT_EQ(docs.path, (global_dir() / "named-apart.json").string());
  EXPECT_EQ(docs.label(), "\u00c9dition");
  EXPECT_EQ(docs.level, "global");
  EXPECT_FALSE(docs.project_path);
  EXPECT_EQ(records[3].label(), "Zed first");

  // Deleting the first copy brings the second back.
  fs::remove(global_dir() / "a-first.json");
  records = list(Level::kGlobal);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].label(), "Second copy");
  EXPECT_EQ(records[3].path, (global_dir() / "b-second.json").string());
}

TEST_F(McpRegistry, ProjectRecordsAndTimestamps) {
  put_project("fs.json", def("fs", "Files"));
  const std::string written = project() + "/";
  auto records = list(Level::kProject, written);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "project");
  EXPECT_EQ(records[0].project_path, project());
  EXPECT_EQ(records[0].created_at.substr(records[0].created_at.size() - 6), "+00:00");
  EXPECT_TRUE(list(Level::kGlobal).empty());
  auto blank = reg_.list(Level::kProject, std::string("  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "CAPABILITY_INVALID: projectPath is required");
}

TEST_F(McpRegistry, FindOrder) {
  put_global("x.json", def("x", "Global X"));
  put_project("x.json", def("x", "Project X"));
  auto find = [&](std::optional<Level> level, std::optional<std::string> path) {
    auto r = reg_.find("x", level, path);
    EXPECT_TRUE(r) << r.error().message;
    return r && *r ? (*r)->label() : std::string("-");
  };
  EXPECT_EQ(find(std::nullopt, std::nullopt), "Global X");
  EXPECT_EQ(find(std::nullopt, project()), "Project X");
  EXPECT_EQ(find(Level::kGlobal, project()), "Global X");
  EXPECT_EQ(find(Level::kProject, project()), "Project X");
  fs::remove(project_dir() / "x.json");
  EXPECT_EQ(find(std::nullopt, project()), "Global X");
  auto none = reg_.find("X", std::nullopt, std::nullopt);  // identifiers compare exactly
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(McpRegistry, ActiveSet) {
  put_global("a.json", def("a", "Alpha"));
  put_global("b.json", def("b", "Beta"));
  put_global("c.json", def("c", "Gamma"));
  put_global("off.json", def("off", "Off"));
  put_project("a.json", def("a", "Project alpha"));  // same id: replaces global a
  put_project("beta.json", def("pb", "BETA"));        // same label, ASCII case: replaces b
  put_project("p.json", def("p", "alpha"));
  ASSERT_TRUE(reg_.set_enabled("off", false, Level::kGlobal, std::nullopt));

  auto active = [&](std::optional<std::string> path) {
    auto r = reg_.active_for(path);
    EXPECT_TRUE(r) << r.error().message;
    return r ? ids(*r) : std::vector<std::string>{};
  };
  EXPECT_EQ(active(std::nullopt), (std::vector<std::string>{"a", "b", "c"}));
  // Project "alpha" (p) hides global "Alpha" by its label, pb hides "Beta", project a hides
  // global a by its id; sorted by lower-cased label: alpha, beta, gamma, project alpha.
  EXPECT_EQ(active(project()), (std::vector<std::string>{"p", "pb", "c", "a"}));

  // A switched-off project definition still hides the global one it replaces.
  ASSERT_TRUE(reg_.set_enabled("pb", false, Level::kProject, project()));
  EXPECT_EQ(active(project()), (std::vector<std::string>{"p", "c", "a"}));
  // A project override of a global definition.
  ASSERT_TRUE(reg_.set_enabled("c", false, Level::kGlobal, project()));
  EXPECT_EQ(active(project()), (std::vector<std::string>{"p", "a"}));
  EXPECT_EQ(active(std::nullopt), (std::vector<std::string>{"a", "b", "c"}));

  auto blank = reg_.active_for(std::string(" "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "CAPABILITY_INVALID: projectPath is required");
}

TEST_F(McpRegistry, EnableStateAndScope) {
  put_global("g.json", def("g", "G"));
  put_project("p.json", def("p", "P"));

  auto off = reg_.set_enabled("g", false, Level::kGlobal, project());
  ASSERT_TRUE(off && *off) << (off ? "none" : off.error().message);
  EXPECT_FALSE((*off)->enabled);
  EXPECT_FALSE(list(Level::kGlobal, project())[0].enabled);
  EXPECT_TRUE(list(Level::kGlobal)[0].enabled);

  auto p = reg_.set_enabled("p", false, std::nullopt, project());
  ASSERT_TRUE(p && *p);
  EXPECT_FALSE((*p)->enabled);
  // Survives a restart.
  McpServerRegistry again = reopened();
  auto listed = again.list(Level::kProject, project());
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].enabled);

  auto unknown = reg_.set_enabled("nope", true, std::nullopt, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  activation::ActivationScope scope{activation::ActivationMode::kProjects, {"/elsewhere"}};
  auto g = reg_.set_scope("g", scope);
  ASSERT_TRUE(g && *g);
  EXPECT_EQ(mcp_servers::record_scope(**g), activation::ActivationScope{});
  auto project_only = reg_.set_scope("p", scope);
  ASSERT_TRUE(project_only);
  EXPECT_FALSE(*project_only);
}

TEST_F(McpRegistry, RemoveDropsFileAndEnableEntries) {
  put_global("named-apart.json", def("g", "G"));
  ASSERT_TRUE(reg_.set_enabled("g", false, Level::kGlobal, std::nullopt));
  ASSERT_TRUE(reg_.set_enabled("g", true, Level::kGlobal, project()));
  ASSERT_FALSE(reg_.state().values().empty());

  auto unknown = reg_.remove("nope", Level::kGlobal, std::nullopt);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  auto removed = reg_.remove("g", Level::kGlobal, project());
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(global_dir() / "named-apart.json"));
  EXPECT_TRUE(reg_.state().values().empty());
  // A new definition with the same identifier starts enabled.
  EXPECT_TRUE(upsert_ok(stdio("g")).enabled);
}

TEST_F(McpRegistry, FailedDeleteIsAnError) {
  put_global("g.json", def("g", "G"));
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kRemove, EACCES, "g.json");
  auto removed = reg_.remove("g", std::nullopt, std::nullopt);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message.rfind("remove " + (global_dir() / "g.json").string() + ": ", 0),
            0u)
      << removed.error().message;
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"g"});
}

TEST_F(McpRegistry, UnlistableFolderPrunesNothing) {
  put_global("g.json", def("g", "G"));
  ASSERT_TRUE(reg_.set_enabled("g", false, Level::kGlobal, std::nullopt));
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kListDir, EACCES);
  EXPECT_TRUE(list(Level::kGlobal).empty());
  faults.heal();
  auto records = list(Level::kGlobal);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].enabled);
}

}  // namespace
}  // namespace mcp_test

// upsert and transfer of the MCP registry on real folders: how fields resolve against the stored
// definition, name clashes and the level limit, and moves between levels with their names and
// enable state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "../common/file_faults.h"
#include "mcp_fixture.h"

namespace mcp_test {
namespace {

using mcp_servers::McpTarget;

class McpUpsert : public McpTest {};
class McpTransfer : public McpTest {};

TEST_F(McpUpsert, ReplacingKeepsWhatTheInputLeavesOut) {
  McpServerInput in = http("docs", "https://docs.test/mcp");
  in.label = "Docs";
  in.description = "Reference";
  in.headers = mcp_servers::StringMap{{"Authorization", "Bearer t0k"}};
  in.timeout_seconds = std::optional<uint64_t>(45);
  upsert_ok(in);

  McpServerInput bare;
  bare.id = "docs";
  bare.label = "  ";
  bare.description = " ";  // blank keeps the stored description
  const McpServerRecord kept = upsert_ok(bare);
  EXPECT_EQ(kept.label(), "Docs");
  EXPECT_EQ(kept.config.description, "Reference");
  EXPECT_EQ(kept.config.url, "https://docs.test/mcp");
  EXPECT_EQ(kept.config.headers.at("Authorization"), "Bearer t0k");
  EXPECT_EQ(kept.config.timeout_seconds, 45u);

  McpServerInput clear;
  clear.id = "docs";
  clear.timeout_seconds = std::optional<uint64_t>();  // null: removed
  clear.headers = mcp_servers::StringMap{};           // given empty: cleared
  const McpServerRecord cleared = upsert_ok(clear);
  EXPECT_FALSE(cleared.config.timeout_seconds);
  EXPECT_TRUE(cleared.config.headers.empty());
  EXPECT_EQ(test_files::read(global_dir() / "docs.json").find("timeoutSeconds"),
            std::string::npos);

  // Changing the transport drops the other transport's fields.
  McpServerInput to_stdio = stdio("docs", "docs-server");
  const McpServerRecord changed = upsert_ok(to_stdio);
  EXPECT_EQ(changed.config.transport, "stdio");
  EXPECT_FALSE(changed.config.url);
  EXPECT_EQ(changed.config.command, "docs-server");
  EXPECT_EQ(changed.label(), "Docs");

  // An http input for it that carries env, even empty, is refused.
  McpServerInput back = http("docs");
  back.env = mcp_servers::StringMap{};
  auto refused = reg_.upsert(back);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "MCP_INVALID: an http server must not set command, args or env");
}

TEST_F(McpUpsert, PaddedIdReplacesTheStoredDefinition) {
  McpServerInput in = http("docs", "https://docs.test/mcp");
  in.headers = mcp_servers::StringMap{{"X-Key", "k"}};
  in.timeout_seconds = std::optional<uint64_t>(20);
  upsert_ok(in);

  McpServerInput padded;
  padded.id = " docs ";
  padded.label = "Docs renamed";
  const McpServerRecord r = upsert_ok(padded);
  EXPECT_EQ(r.id(), "docs");
  EXPECT_EQ(r.label(), "Docs renamed");
  EXPECT_EQ(r.config.transport, "http");
  EXPECT_EQ(r.config.url, "https://docs.test/mcp");
  EXPECT_EQ(r.config.headers.at("X-Key"), "k");
  EXPECT_EQ(r.config.timeout_seconds, 20u);
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"docs"});

  // A label taken from an identifier given with blanks is the trimmed identifier.
  McpServerInput fresh = stdio("  fresh");
  EXPECT_EQ(upsert_ok(fresh).label(), "fresh");
}

TEST_F(McpUpsert, LabelsUniquePerLevelIgnoringAsciiCase) {
  upsert_ok(stdio("first"));  // label: its id
  McpServerInput clash = stdio("second");
  clash.label = "FIRST";
  auto refused = reg_.upsert(clash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "MCP_INVALID: a server with this name already exists at this level");
  EXPECT_FALSE(fs::exists(global_dir() / "second.json"));

  // The same label at the other level, and a definition keeping its own label.
  clash.level = "project";
  clash.project_path = project();
  EXPECT_EQ(upsert_ok(clash).label(), "FIRST");
  McpServerInput own = stdio("first");
  own.label = "First";
  EXPECT_EQ(upsert_ok(own).label(), "First");
  // Letters outside ASCII are not folded.
  McpServerInput accent = stdio("accent");
  accent.label = "\xc3\x89t\xc3\xa9";  // Été
  upsert_ok(accent);
  McpServerInput lower = stdio("lower");
  lower.label = "\xc3\xa9t\xc3\xa9";  // été
  upsert_ok(lower);
}

TEST_F(McpUpsert, LevelAndProjectPath) {
  McpServerInput unknown = stdio("x");
  unknown.level = "Project";
  auto r = reg_.upsert(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CAPABILITY_INVALID: unknown level \"Project\"");
  McpServerInput no_path = stdio("x");
  no_path.level = "project";
  no_path.project_path = " \t ";  // normalises to nothing
  r = reg_.upsert(no_path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "CAPABILITY_INVALID: projectPath is required for project MCP servers");

  McpServerInput in = stdio("x");
  in.level = "project";
  in.project_path = project() + "\\";
  const McpServerRecord rec = upsert_ok(in);
  EXPECT_EQ(rec.project_path, project());
  EXPECT_EQ(rec.file, project_dir() / "x.json");

  // A global definition switched off for one project only.
  McpServerInput g = stdio("g");
  g.project_path = project();
  g.enabled = false;
  EXPECT_FALSE(upsert_ok(g).enabled);
  EXPECT_FALSE(list(Level::kGlobal, project())[0].enabled);
  EXPECT_TRUE(list(Level::kGlobal)[0].enabled);
}

TEST_F(McpUpsert, AtMost128CreationsALevel) {
  for (int i = 0; i < 128; ++i)
    put_global("s" + std::to_string(i) + ".json", def("s" + std::to_string(i), "S " + std::to_string(i)));
  auto refused = reg_.upsert(stdio("one-more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "MCP_INVALID: at most 128 MCP servers");
  EXPECT_FALSE(fs::exists(global_dir() / "one-more.json"));
  McpServerInput replace = stdio("s7", "other");
  EXPECT_EQ(upsert_ok(replace).config.command, "other");
  // The project level counts apart.
  McpServerInput project_one = stdio("one-more");
  project_one.level = "project";
  project_one.project_path = project();
  upsert_ok(project_one);
}

TEST_F(McpUpsert, FileNamedApartStaysAndSortsFirst) {
  put_global("a-old.json", def("docs", "Old docs"));
  McpServerInput in = stdio("docs");
  in.label = "New docs";
  const McpServerRecord r = upsert_ok(in);
  EXPECT_TRUE(fs::exists(global_dir() / "docs.json"));
  EXPECT_TRUE(fs::exists(global_dir() / "a-old.json"));
  EXPECT_EQ(r.label(), "Old docs");  // "a-old.json" sorts before "docs.json"
  EXPECT_EQ(labels(list(Level::kGlobal)), std::vector<std::string>{"Old docs"});
}

TEST_F(McpUpsert, NewFilesAreOwnerOnlyAndReplacedFilesKeepTheirBits) {
  const mode_t old = ::umask(022);
  McpServerInput in = stdio("tok");
  in.env = mcp_servers::StringMap{{"TOKEN", "s3cret"}};
  upsert_ok(in);
  struct stat st;
  ASSERT_EQ(::stat((global_dir() / "tok.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(::chmod((global_dir() / "tok.json").c_str(), 0640), 0);
  upsert_ok(stdio("tok", "other"));
  ASSERT_EQ(::stat((global_dir() / "tok.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::umask(old);
}

TEST_F(McpUpsert, FailedWriteLeavesTheOldFile) {
  upsert_ok(stdio("w", "first"));
  const std::string before = test_files::read(global_dir() / "w.json");
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kWrite, ENOSPC);
  auto r = reg_.upsert(stdio("w", "second"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write " + (global_dir() / "w.json").string());
  faults.heal();
  EXPECT_EQ(test_files::read(global_dir() / "w.json"), before);
}

TEST_F(McpTransfer, MovesUnchangedWhenFreeAndCarriesEnableState) {
  put_global("files.json", def("files", "Files"));
  ASSERT_TRUE(reg_.set_enabled("files", false, Level::kGlobal, std::nullopt));
  const std::string before = test_files::read(global_dir() / "files.json");

  auto moved = reg_.transfer("files", McpTarget{Level::kGlobal, {}},
                             McpTarget{Level::kProject, project()});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->id(), "files");
  EXPECT_EQ(moved->level, "project");
  EXPECT_FALSE(moved->enabled);  // a disabled definition stays disabled
  EXPECT_FALSE(fs::exists(global_dir() / "files.json"));
  EXPECT_EQ(test_files::read(project_dir() / "files.json"), before);  // the file itself moved
  EXPECT_FALSE(reopened().list(Level::kProject, project()).value()[0].enabled);
}

TEST_F(McpTransfer, TakesTheNextFreeIdAndLabel) {
  put_global("files.json", def("files", "Files", R"("transport": "stdio", "command": "fs", "env": {"TOKEN": "t"})"));
  put_project("files.json", def("files", "files"));
  auto moved = reg_.transfer("files", McpTarget{Level::kGlobal, {}},
                             McpTarget{Level::kProject, project()});
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->id(), "files-2");
  EXPECT_EQ(moved->label(), "Files (2)");
  EXPECT_TRUE(moved->enabled);
  EXPECT_FALSE(fs::exists(global_dir() / "files.json"));
  auto written = mcp_servers::read_config(test_files::read(project_dir() / "files-2.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->id, "files-2");
  EXPECT_EQ(written->env.at("TOKEN"), "t");
  EXPECT_EQ(ids(list(Level::kProject, project())), (std::vector<std::string>{"files", "files-2"}));
}

TEST_F(McpTransfer, NoOpsAndRefusals) {
  put_project("p.json", def("p", "P"));
  put_global("g.json", def("g", "G"));
  // The same project written two ways; the global level whatever the projects.
  auto same = reg_.transfer("p", McpTarget{Level::kProject, project()},
                            McpTarget{Level::kProject, project() + "/"});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(same->file, project_dir() / "p.json");
  auto global = reg_.transfer("g", McpTarget{Level::kGlobal, "/one"},
                              McpTarget{Level::kGlobal, "/two"});
  ASSERT_TRUE(global) << global.error().message;
  EXPECT_EQ(ids(list(Level::kGlobal)), std::vector<std::string>{"g"});

  auto unknown = reg_.transfer("nope", McpTarget{}, McpTarget{Level::kProject, project()});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "MCP_INVALID: unknown MCP server \"nope\"");

  for (int i = 0; i < 128; ++i)
    put_project("s" + std::to_string(i) + ".json", def("s" + std::to_string(i), "S" + std::to_string(i)));
  auto full = reg_.transfer("g", McpTarget{}, McpTarget{Level::kProject, project()});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "MCP_INVALID: at most 128 MCP servers");
  EXPECT_TRUE(fs::exists(global_dir() / "g.json"));
}

TEST_F(McpTransfer, RenamedDestinationFileInTheWay) {
  // The destination lists "g" under another file name, and an unreadable g-2.json blocks the
  // renamed file's place.
  put_global("g.json", def("g", "G"));
  put_project("other.json", def("g", "Other"));
  put_project("g-2.json", "not json");
  auto r = reg_.transfer("g", McpTarget{}, McpTarget{Level::kProject, project()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "MCP_INVALID: destination already exists: " + (project_dir() / "g-2.json").string());
  EXPECT_TRUE(fs::exists(global_dir() / "g.json"));
}

TEST_F(McpTransfer, FailedDeleteOfTheSourceIsAnError) {
  put_global("g.json", def("g", "G"));
  put_project("g.json", def("g", "Project G"));
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kRemove, EBUSY, (global_dir() / "g.json").string());
  auto r = reg_.transfer("g", McpTarget{}, McpTarget{Level::kProject, project()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("remove " + (global_dir() / "g.json").string() + ": ", 0), 0u)
      << r.error().message;
  // The written destination stays; the source too, and says so.
  EXPECT_TRUE(fs::exists(project_dir() / "g-2.json"));
  EXPECT_TRUE(fs::exists(global_dir() / "g.json"));
}

}  // namespace
}  // namespace mcp_test

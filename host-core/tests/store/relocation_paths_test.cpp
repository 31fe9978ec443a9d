// Path remapping, JSON walking and argument checks of the relocation command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "json/reader.h"
#include "json/writer.h"
#include "relocation/relocation.h"

namespace relocation_paths_test {

namespace {

using data_relocation::Roots;
using nlohmann::json;

struct RemapCase {
  std::string in;
  std::optional<std::string> out;
};

TEST(RelocationRemap, Table) {
  const Roots roots("/old", "/real/old", "/new");
  const std::vector<RemapCase> cases = {
      {"/old/proj/a.txt", "/new/proj/a.txt"},
      {"/old", "/new/"},
      {"/old/", "/new/"},
      {"/old/proj/", "/new/proj"},
      {"//old//proj", "/new/proj"},
      {"/old/./proj/x", "/new/proj/x"},
      {"/old/a//b", "/new/a//b"},  // the rest keeps its own bytes
      {"/real/old/x", "/new/x"},   // through the canonical form
      {"/older/x", std::nullopt},  // not under /old by whole components
      {"/ol", std::nullopt},
      {"/old/../etc/x", std::nullopt},
      {"/old/x/..", std::nullopt},
      {"old/x", std::nullopt},
      {"", std::nullopt},
      {"/other/old/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(roots.remap(c.in), c.out) << c.in;
}

TEST(RelocationRemap, RootsWithTrailingSeparatorsAndInvalidUtf8) {
  const Roots roots("/old/", "/old", "/new/");
  EXPECT_EQ(roots.remap("/old/x"), "/new/x");
  EXPECT_EQ(roots.remap("/old"), "/new/");
  const Roots odd("/old", "/old", "/n\xff");
  EXPECT_EQ(odd.remap("/old/x"), "/n\xEF\xBF\xBD/x");
}

TEST(RelocationStructured, KeysDecideWhatMoves) {
  const Roots roots("/old", "/old", "/new");
  json v = json::parse(R"({
    "cwd": "/old/x", "prompt": "see /old/x", "content": ["/old/x"],
    "env": {"path": "/old/x"}, "summary": "/old/x", "text": "/old/x",
    "nested": [{"filePath": "/old/a"}, {"path": 5}, {"path": "/elsewhere"}],
    "paths": ["/old/p", 3, "/q"], "openProjectPaths": "/old/not-a-list",
    "detachedPaths": [["/old/deep"]],
    "path": {"cwd": "/old/x"},
    "other": "/old/not-a-path-key",
    "workspacePath": "/old"
  })");
  EXPECT_TRUE(roots.structured(v));
  EXPECT_EQ(v["cwd"], "/new/x");
  EXPECT_EQ(v["prompt"], "see /old/x");
  EXPECT_EQ(v["content"][0], "/old/x");
  EXPECT_EQ(v["env"]["path"], "/old/x");
  EXPECT_EQ(v["summary"], "/old/x");
  EXPECT_EQ(v["text"], "/old/x");
  EXPECT_EQ(v["nested"][0]["filePath"], "/new/a");
  EXPECT_EQ(v["nested"][1]["path"], 5);
  EXPECT_EQ(v["nested"][2]["path"], "/elsewhere");
  EXPECT_EQ(v["paths"], json::parse(R"(["/new/p", 3, "/q"])"));
  EXPECT_EQ(v["openProjectPaths"], "/old/not-a-list");
  EXPECT_EQ(v["detachedPaths"][0][0], "/old/deep");  // lists under list keys are not walked
  EXPECT_EQ(v["path"]["cwd"], "/old/x");             // a path key is never descended into
  EXPECT_EQ(v["other"], "/old/not-a-path-key");
  EXPECT_EQ(v["workspacePath"], "/new/");

  json untouched = json::parse(R"({"a": ["/old/x"], "cwd": "/elsewhere"})");
  EXPECT_FALSE(roots.structured(untouched));
}

TEST(RelocationStructured, StringAndPluginRegistryRule) {
  const Roots roots("/old", "/old", "/new");
  json s = "/old/p";
  EXPECT_TRUE(roots.string(s));
  EXPECT_EQ(s, "/new/p");
  json n = 5;
  EXPECT_FALSE(roots.string(n));

  json reg = json::parse(R"([
    {"source": "marketplace", "path": "/old/plugins/a", "cwd": "/old/x"},
    {"source": "installed", "path": "/old/plugins/b"},
    {"source": "dev", "path": "/old/plugins/c"},
    {"path": "/old/plugins/d"},
    "/old/plugins/e"
  ])");
  EXPECT_TRUE(data_relocation::plugin_registry_rule(roots, reg));
  EXPECT_EQ(reg[0]["path"], "/new/plugins/a");
  EXPECT_EQ(reg[0]["cwd"], "/old/x");
  EXPECT_EQ(reg[1]["path"], "/new/plugins/b");
  EXPECT_EQ(reg[2]["path"], "/old/plugins/c");
  EXPECT_EQ(reg[3]["path"], "/old/plugins/d");
  EXPECT_EQ(reg[4], "/old/plugins/e");
  json obj = json::parse(R"({"source": "installed", "path": "/old/x"})");
  EXPECT_FALSE(data_relocation::plugin_registry_rule(roots, obj));
}

TEST(RelocationCapabilityIdentity, ReadAndWrite) {
  auto id = data_relocation::read_capability_identity(
      R"({"project_path":"/old/p","id":"x","level":"project","kind":"mcp"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->kind, "mcp");
  EXPECT_EQ(id->project_path, "/old/p");
  EXPECT_EQ(data_relocation::capability_identity_key(*id),
            R"({"kind":"mcp","level":"project","id":"x","project_path":"/old/p"})");

  auto global = data_relocation::read_capability_identity(
      R"({"kind":"skills","level":"global","id":"s","project_path":null})");
  ASSERT_TRUE(global);
  EXPECT_FALSE(global->project_path);

  for (const char* bad :
       {R"({"kind":"k","level":"l"})", R"({"kind":"k","level":"l","id":1})",
        R"({"kind":"k","level":"l","id":"i","extra":1})",
        R"({"kind":"k","level":"l","id":"i","project_path":3})", "plain", R"(["k","l","i"])"})
    EXPECT_FALSE(data_relocation::read_capability_identity(bad)) << bad;
}

TEST(RelocationFiles, RegularFileAndDirectory) {
  test_files::TempDir dir;
  const auto file = dir.path() / "f";
  const auto link = dir.path() / "l";
  std::filesystem::create_directory(dir.path() / "d");
  { std::ofstream(file) << "x"; }
  std::filesystem::create_symlink(file, link);

  EXPECT_EQ(data_relocation::regular_file(file), true);
  EXPECT_EQ(data_relocation::regular_file(dir.path() / "missing"), false);
  EXPECT_EQ(data_relocation::regular_directory(dir.path() / "d"), true);
  EXPECT_EQ(data_relocation::regular_directory(dir.path() / "missing"), false);

  auto l = data_relocation::regular_file(link);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "relocation metadata is not a regular file");
  auto d = data_relocation::regular_file(dir.path() / "d");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "relocation metadata is not a regular file");
  auto f = data_relocation::regular_directory(file);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "relocation metadata directory is not a regular directory");
  // A lookup that fails for another reason than a missing entry is the system's error.
  auto below_file = data_relocation::regular_file(file / "x");
  ASSERT_FALSE(below_file);
  EXPECT_NE(below_file.error().message.find("os error"), std::string::npos);
}

TEST(RelocationTemporary, SiblingName) {
  const auto t = data_relocation::temporary_sibling("/r/sessions/abc.jsonl");
  EXPECT_EQ(t.parent_path(), "/r/sessions");
  ASSERT_TRUE(t.filename().string().starts_with("abc.relocate-"));
  EXPECT_EQ(t.filename().string().size(), std::string("abc.relocate-").size() + 36);
  EXPECT_TRUE(data_relocation::temporary_sibling("/r/x.inflight.json")
                  .filename()
                  .string()
                  .starts_with("x.inflight.relocate-"));
  EXPECT_NE(data_relocation::temporary_sibling("/r/a.json"),
            data_relocation::temporary_sibling("/r/a.json"));
}

struct CliCase {
  std::vector<std::string> args;  // after the program name
  std::string error;              // empty: not this mode
};

TEST(RelocationCli, ArgumentChecks) {
  test_files::TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "old" / "inner");
  std::filesystem::create_directories(dir.path() / "new");
  std::filesystem::create_directory_symlink(dir.path() / "old", dir.path() / "old-link");
  std::filesystem::create_directory_symlink(dir.path() / "old" / "inner", dir.path() / "in-link");
  { std::ofstream(dir.path() / "file") << "x"; }
  const std::string usage = "usage: velt-host-core --relocate-data <old-root> <copied-root>";

  const std::vector<CliCase> cases = {
      {{}, ""},
      {{"--other"}, ""},
      {{"--other", "--relocate-data", "/a", "/b"}, ""},
      {{"--relocate-data"}, usage},
      {{"--relocate-data", "/a"}, usage},
      {{"--relocate-data", "/a", "/b", "/c"}, usage},
      {{"--relocate-data", "rel", root + "/new"}, "relocation roots must be absolute"},
      {{"--relocate-data", root + "/old", ""}, "relocation roots must be absolute"},
      {{"--relocate-data", root + "/missing", root + "/new"}, "relocation roots must exist"},
      {{"--relocate-data", root + "/old", root + "/missing"}, "relocation roots must exist"},
      {{"--relocate-data", root + "/file", root + "/new"},
       "relocation metadata directory is not a regular directory"},
      {{"--relocate-data", root + "/old-link", root + "/new"},
       "relocation metadata directory is not a regular directory"},
      {{"--relocate-data", root + "/old", root + "/in-link"},
       "relocation metadata directory is not a regular directory"},
      {{"--relocate-data", root + "/old", root + "/old/inner"},
       "relocation roots must be disjoint"},
      {{"--relocate-data", root + "/old/inner", root + "/old"},
       "relocation roots must be disjoint"},
      {{"--relocate-data", root + "/old", root + "/old"}, "relocation roots must be disjoint"},
      // Inside the old root only once links are resolved.
      {{"--relocate-data", root + "/old", root + "/old-link/../old/inner"},
       "relocation roots must be disjoint"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"velt-host-core"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = data_relocation::run_cli(args);
    const std::string shown = ::testing::PrintToString(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << shown << ": " << r.error().message;
      EXPECT_EQ(*r, data_relocation::Outcome::kNotThisMode) << shown;
    } else {
      ASSERT_FALSE(r) << shown;
      EXPECT_EQ(r.error().message, c.error) << shown;
    }
  }
  // An empty copy is relocated without error and gets nothing new.
  auto done =
      data_relocation::run_cli({"velt-host-core", "--relocate-data", root + "/old", root + "/new"});
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, data_relocation::Outcome::kDone);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "new"));
}

}  // namespace

}  // namespace relocation_paths_test

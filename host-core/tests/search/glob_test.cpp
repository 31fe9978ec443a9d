#include "tools/glob/glob_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/files.h"
#include "search/search_fixture.h"
#include "tools/display_path.h"
#include "tools/glob/glob_pattern.h"

namespace glob_test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

TEST(GlobPattern, DialectTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/a.ts", false},  // * never crosses "/"
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/x/a.ts", false},
      {"src/**/*.ts", "src/a.ts", true},  // ** spans any number of folders, none included
      {"src/**/*.ts", "src/x/y/a.ts", true},
      {"**/*.c", "a.c", true},
      {"**/*.c", "x/y/a.c", true},
      {"**/*.c", "x/y/a.h", false},
      {"src/**", "src/x/y", true},
      {"**", "a/b/c", true},
      {"a**b", "axyb", true},  // ** inside a component is a plain *
      {"a**b", "ax/yb", false},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"a?b", "a/b", false},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{src,lib}/**/*.rs", "lib/x/m.rs", true},
      {"{src/*.c,*.h}", "src/a.c", true},
      {"{a,{b,c}}.x", "c.x", true},  // nested alternatives
      {"[abc].c", "b.c", true},
      {"[!abc].c", "b.c", false},
      {"[^abc].c", "d.c", true},
      {"[a-c]x", "cx", true},
      {"[]]x", "]x", true},
      {"a[/]b", "a/b", false},  // a class never matches "/"
      {"\\*.c", "*.c", true},
      {"\\*.c", "a.c", false},
      {"\\{a,b}", "{a,b}", true},
      {"a,b", "a,b", true},  // a comma outside braces is itself
      {"*.TS", "a.ts", false},  // case-sensitive
      {"", "a", false},
      {"*\xc3\xa9.c", "caf\xc3\xa9.c", true},  // bytes beyond ASCII match themselves
      {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       false},
  };
  for (const auto& c : cases) {
    auto set = tools::glob::build_glob_set(c.pattern);
    ASSERT_TRUE(set) << c.pattern << ": " << set.error().message;
    EXPECT_EQ(set->is_match(c.path), c.match) << c.pattern << " ~ " << c.path << " as "
                                              << set->expression();
  }
}

TEST(GlobPattern, Errors) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"[abc", "error parsing glob '[abc': unclosed character class; missing ']'"},
      {"a[]", "error parsing glob 'a[]': unclosed character class; missing ']'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      {"a\\", "error parsing glob 'a\\': dangling '\\'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range in character class"},
  };
  for (const auto& c : cases) {
    auto set = tools::glob::build_glob_set(c.pattern);
    ASSERT_FALSE(set) << c.pattern;
    EXPECT_EQ(set.error().code, "INVALID_ARGUMENT");
    EXPECT_EQ(set.error().message, c.message);
  }
}

// A workspace on disk with files whose modification times are set one by one.
struct Ws {
  test_files::TempDir tmp{"velt-glob"};
  fs::path base = fs::canonical(tmp.path());
  fs::path w = base / "w";
  fs::path scratch = base / "scratch";
  search_fixture::IsolatedHome home{base / "home"};

  Ws() {
    fs::create_directories(w);
    fs::create_directories(scratch);
  }
  void file(const std::string& rel, time_t mtime = 1'000'000) const {
    test_files::write(w / rel, rel);
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (w / rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  json glob(const json& args, bool allow_external = false) const {
    auto r = tools::tool_glob(w, scratch, args, allow_external);
    if (!r) return json{{"code", r.error().code}, {"error", r.error().message}};
    return *r;
  }
};

std::vector<std::string> matches(const json& result) {
  if (!result.contains("matches")) ADD_FAILURE() << result.dump();
  return result.value("matches", std::vector<std::string>{});
}

TEST(GlobTool, PatternsMatchThePathOrTheFileName) {
  Ws ws;
  ws.file("src/a.ts", 30);
  ws.file("src/x/a.ts", 20);
  ws.file("b.ts", 10);
  struct Case {
    json pattern;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"*.ts", {"src/a.ts", "src/x/a.ts", "b.ts"}},  // by file name, newest first
      {"src/*.ts", {"src/a.ts"}},
      {"src/**/*.ts", {"src/a.ts", "src/x/a.ts"}},
      {"*.TS", {}},
      {"", {}},                                            // an empty pattern lists nothing
      {nullptr, {"src/a.ts", "src/x/a.ts", "b.ts"}},       // absent: every file
      {42, {"src/a.ts", "src/x/a.ts", "b.ts"}},            // not a string: every file
  };
  for (const auto& c : cases) {
    json args = json::object();
    if (!c.pattern.is_null()) args["pattern"] = c.pattern;
    json r = ws.glob(args);
    ASSERT_TRUE(r.contains("matches")) << r.dump();
    EXPECT_EQ(matches(r), c.expected) << c.pattern.dump();
    EXPECT_EQ(r["count"], c.expected.size());
    EXPECT_EQ(r["truncated"], false);
    EXPECT_FALSE(r.contains("notice"));
  }
}

TEST(GlobTool, EqualTimesSortByPathComponentByComponent) {
  Ws ws;
  for (auto f : {"a-b", "a/b", "a/a", "B", "a.b"}) ws.file(f, 5);
  ws.file("z", 6);
  EXPECT_EQ(matches(ws.glob({})), (std::vector<std::string>{"z", "B", "a/a", "a/b", "a-b", "a.b"}));
}

TEST(GlobTool, LimitValues) {
  Ws ws;
  for (int i = 0; i < 120; ++i) ws.file("f" + std::to_string(i), 100 + i);
  struct Case {
    json limit;
    size_t count;
  };
  const std::vector<Case> cases = {{0, 100}, {5000, 120}, {-3, 100}, {2.5, 100}, {"10", 100},
                                   {7, 7},   {nullptr, 100}};
  for (const auto& c : cases) {
    json r = ws.glob({{"limit", c.limit}});
    EXPECT_EQ(r["count"], c.count) << c.limit.dump();
    EXPECT_EQ(r["truncated"], c.count < 120) << c.limit.dump();
  }
  // With 5,000 asked the largest limit, 1,000, applies.
  for (int i = 120; i < 1005; ++i) ws.file("f" + std::to_string(i), 100 + i);
  EXPECT_EQ(ws.glob({{"limit", 5000}})["count"], 1000);
}

TEST(GlobTool, TruncationByLimitAndByBudgetCarriesTheNotice) {
  Ws ws;
  for (int i = 0; i < 3; ++i) ws.file("f" + std::to_string(i), 100 + i);
  json exact = ws.glob({{"limit", 3}});
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_FALSE(exact.contains("notice"));
  json over = ws.glob({{"limit", 2}});
  EXPECT_EQ(over["truncated"], true);
  EXPECT_EQ(over["count"], 2);
  EXPECT_EQ(over["notice"],
            "more files match; raise limit (max 1000) or narrow pattern/path. Results are "
            "ordered by modification time, newest first");

  // Long paths: each listed path costs its bytes plus 8 against 131,072 bytes.
  Ws big;
  const std::string dir(200, 'd');
  for (int i = 0; i < 700; ++i) big.file(dir + "/" + std::string(200, 'n') + std::to_string(i));
  json r = big.glob({{"limit", 1000}});
  EXPECT_EQ(r["truncated"], true);
  EXPECT_LT(r["count"].get<size_t>(), 700u);
  size_t total = 0;
  for (const auto& m : matches(r)) total += m.size() + 8;
  // Listed up to the budget: the next path (at most 412 bytes and 8) no longer fitted.
  EXPECT_LE(total, 131072u);
  EXPECT_GT(total + 420, 131072u);
}

TEST(GlobTool, CandidateCapCutsTheWalkBeforeTheSort) {
  Ws ws;
  for (int i = 0; i < 6; ++i) ws.file("f" + std::to_string(i), 100 + i);
  auto all = tools::candidate_files(ws.w, ws.w, false, nullptr, 6);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.files.size(), 6u);
  auto cut = tools::candidate_files(ws.w, ws.w, false, nullptr, 4);
  EXPECT_TRUE(cut.truncated);
  ASSERT_EQ(cut.files.size(), 4u);
  // The walk visits f0..f3 first (names in byte order); the newest of those comes first.
  EXPECT_EQ(cut.files.front().path, (ws.w / "f3").string());
  // With a glob, only matching files count against the cap.
  auto set = tools::glob::build_glob_set("f[45]");
  ASSERT_TRUE(set);
  auto matched = tools::candidate_files(ws.w, ws.w, false, &*set, 2);
  EXPECT_FALSE(matched.truncated);
  EXPECT_EQ(matched.files.size(), 2u);
}

TEST(GlobTool, PathArgument) {
  Ws ws;
  ws.file("node_modules/pkg/index.js", 10);
  ws.file("dist/out.js", 11);
  ws.file(".git/config", 12);
  ws.file(".github/workflows/ci.yml", 13);
  ws.file("src/a.js", 14);
  ws.file(".env", 15);
  ws.file("server.pem", 16);
  ws.file("README", 17);

  // Normal mode: hidden files listed; default folders and sensitive files not.
  EXPECT_EQ(matches(ws.glob({})),
            (std::vector<std::string>{"README", "src/a.js", ".github/workflows/ci.yml"}));
  EXPECT_EQ(matches(ws.glob({{"path", "  \t"}})), matches(ws.glob({})));  // blank: normal mode
  // Explicit mode inside an ignored folder.
  EXPECT_EQ(matches(ws.glob({{"path", "node_modules"}})),
            (std::vector<std::string>{"node_modules/pkg/index.js"}));
  EXPECT_EQ(matches(ws.glob({{"path", " node_modules "}})),
            (std::vector<std::string>{"node_modules/pkg/index.js"}));
  // Explicit mode at the root: default folders entered, sensitive files still never listed.
  EXPECT_EQ(matches(ws.glob({{"path", "."}})),
            (std::vector<std::string>{"README", "src/a.js", ".github/workflows/ci.yml",
                                      ".git/config", "dist/out.js", "node_modules/pkg/index.js"}));

  struct Fail {
    json path;
    std::string code;
    std::string error;
  };
  const std::vector<Fail> fails = {
      {"README", "INVALID_ARGUMENT", "path is not a directory: README"},
      {" missing ", "INVALID_ARGUMENT", "path is not a directory: missing"},
      {"../", "PATH_OUTSIDE_WORKSPACE", "PATH_OUTSIDE_WORKSPACE"},
      {"/etc", "PATH_OUTSIDE_WORKSPACE", "PATH_OUTSIDE_WORKSPACE"},
  };
  for (const auto& f : fails) {
    json r = ws.glob({{"path", f.path}});
    EXPECT_EQ(r["code"], f.code) << f.path.dump();
    EXPECT_EQ(r["error"], f.error) << f.path.dump();
  }
  json bad = ws.glob({{"pattern", "[a"}});
  EXPECT_EQ(bad["code"], "INVALID_ARGUMENT");

  auto none = tools::tool_glob(std::nullopt, ws.scratch, json::object(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "WORKSPACE_REQUIRED");
  EXPECT_EQ(none.error().message, "No workspace is open");
}

TEST(GlobTool, GitObjectStoreRootListsNothing) {
  Ws ws;
  ws.file(".git/objects/ab/cdef", 10);
  ws.file(".git/HEAD", 11);
  for (auto p : {".git/objects", ".git/objects/ab", ".git/objects/"}) {
    json r = ws.glob({{"path", p}});
    ASSERT_TRUE(r.contains("matches")) << r.dump();
    EXPECT_EQ(r["count"], 0) << p;
  }
  EXPECT_EQ(matches(ws.glob({{"path", ".git"}})), (std::vector<std::string>{".git/HEAD"}));
}

TEST(GlobTool, ScratchAndExternalRootsShowAbsolutePaths) {
  Ws ws;
  test_files::write(ws.scratch / "out" / "s.txt", "s");
  test_files::write(ws.base / "ext" / "e.txt", "e");
  EXPECT_EQ(matches(ws.glob({{"path", ws.scratch.string()}})),
            (std::vector<std::string>{(ws.scratch / "out" / "s.txt").string()}));
  EXPECT_EQ(matches(ws.glob({{"path", (ws.base / "ext").string()}}, true)),
            (std::vector<std::string>{(ws.base / "ext" / "e.txt").string()}));
  // The workspace given through a link still shows relative paths.
  fs::create_symlink(ws.w, ws.base / "wlink");
  ws.file("k.txt");
  auto r = tools::tool_glob(ws.base / "wlink", std::nullopt, json::object(), false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["matches"], json::array({"k.txt"}));
}

TEST(DisplayToolPath, ByRootKind) {
  using workspace::ToolPathRoot;
  test_files::TempDir tmp("velt-disp");
  const fs::path real = fs::canonical(tmp.path());
  fs::create_directories(real / "w" / "src");
  fs::create_symlink(real / "w", real / "alias");
  EXPECT_EQ(tools::display_tool_path(ToolPathRoot::kWorkspace, real / "alias", real / "w/src/a"),
            "src/a");
  EXPECT_EQ(tools::display_tool_path(ToolPathRoot::kWorkspace, real / "w", real / "w"), "");
  EXPECT_EQ(tools::display_tool_path(ToolPathRoot::kWorkspace, real / "w", "/elsewhere/a"),
            "/elsewhere/a");
  EXPECT_EQ(tools::display_tool_path(ToolPathRoot::kScratch, real / "w", real / "w/src/a"),
            (real / "w/src/a").string());
  EXPECT_EQ(tools::display_tool_path(ToolPathRoot::kExternal, real / "w", "/x/\xff"),
            "/x/\xef\xbf\xbd");
}

}  // namespace

}  // namespace glob_test

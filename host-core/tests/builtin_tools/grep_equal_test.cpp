// Both searchers over one tree with ignore files, hidden folders, nested repositories and
// assorted text: for every pattern, mode and root of the table the results must be equal.
// (The tree holds no binary files, no links to files and no pattern that anchors at the end of
// a CRLF line: there the searchers may differ.)
#include <gtest/gtest.h>

#include "builtin_tools/grep_fixture.h"

namespace grep_test {
namespace {

class EqualTree {
 public:
  EqualTree() {
    long t = 1000;
    auto put = [&](const std::string& rel, const std::string& text) { w.put(rel, text, t++); };
    search_fixture::run("git", {"init", "-q", "."}, w.root());
    put(".gitignore", "build/\n*.gen\n");
    put(".veltignore", "skipme/\n");
    put("src/main.c", "int main(void) {\n  return helper(42);\n}\n// TODO: fix main\n");
    put("src/helper.c", "int helper(int x) {\n\treturn x * 2; // todo later\n}\n");
    put("src/util/str.h", "#define STR(x) #x\nstatic const char* name = \"caf\xC3\xA9\";\n");
    put("src/util/win.txt", "line one\r\nline two\r\nTODO windows\r\n");
    put("docs/readme.md", "# Title\n\nSome TODO items:\n- one\n- two\n\n");
    put(".hidden/conf.ini", "[main]\nkey = value\n");
    put("build/out.c", "int main(void) { return 0; }\n");
    put("node_modules/pkg/index.js", "module.exports = main;\n");
    put("skipme/x.txt", "main TODO\n");
    put("gen/a.gen", "main generated\n");
    put("app.log", "main log line\n");
    put(".env.local", "main=secret\n");
    put("keys/server.pem", "main key\n");
    put("sub/repo/inner.txt", "inner main TODO\n");
    search_fixture::run("git", {"init", "-q", "."}, w.root() / "sub" / "repo");
    put("sub/repo/.gitignore", "ignored.txt\n");
    put("sub/repo/ignored.txt", "main ignored\n");
    // Two files with one time: ordered by path.
    w.put("same/b.txt", "main same\n", 5000);
    w.put("same/a.txt", "main same\n", 5000);
  }
  GrepWorkspace w;
};

TEST(GrepSearchersAgree, OverATableOfPatternsModesAndRoots) {
  EqualTree t;
  EnvGuard enable("QUOR_AGENT_DISABLE_RG", nullptr);
  EnvGuard program("QUOR_AGENT_RG", rg_program());
  const json patterns[] = {"main",     "TODO",        "todo",         "^int",   "\\d+\\)",
                           "caf\xC3\xA9", "items:$",     "\\bx\\b",      "[A-Z]{4}", "return\\s+\\w+",
                           "nothing-at-all", "e\\.",  "(?:one|two)"};
  const json extras[] = {
      json::object(),
      {{"caseInsensitive", true}},
      {{"path", "src"}},
      {{"path", "node_modules"}},
      {{"path", "src/main.c"}},
      {{"include", "*.c"}},
      {{"include", "src/**/*.{h,txt}"}},
      {{"headLimit", 2}},
  };
  // Each pattern with the plain search and two of the variants, every mode.
  for (size_t i = 0; i < std::size(patterns); ++i) {
    const json& pattern = patterns[i];
    for (const json& extra : {extras[0], extras[1 + i % 7], extras[1 + (i + 3) % 7]}) {
      for (const char* mode : {"content", "filesWithMatches", "count"}) {
        json args = extra;
        args["pattern"] = pattern;
        args["outputMode"] = mode;
        tools::GrepRequest req = t.w.request(args);
        auto regex = tools::grep::LineRegex::compile(req.pattern, req.case_insensitive);
        ASSERT_TRUE(regex);
        std::optional<tools::glob::GlobSet> include;
        if (req.include) include = *tools::glob::build_glob_set(*req.include);
        auto rg = tools::grep_rg::try_system_rg(req);
        ASSERT_TRUE(rg.has_value()) << args.dump();
        tools::GrepOutcome ours =
            tools::search_in_process(req, *regex, include ? &*include : nullptr);
        EXPECT_EQ(tools::grep_output(req.mode, ours), tools::grep_output(req.mode, *rg))
            << args.dump();
      }
    }
  }
}

}  // namespace
}  // namespace grep_test

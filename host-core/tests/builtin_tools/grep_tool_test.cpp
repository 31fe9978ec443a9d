// The Grep tool through both searchers: argument handling, the three output modes, the limits
// and stopping points, ordering, line handling and the files it must never report.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "builtin_tools/grep_fixture.h"
#include "tools/hashline/tag.h"
#include "tools/read_tool.h"

namespace grep_test {
namespace {

TEST(GrepArguments, FailuresComeBeforeAnySearch) {
  GrepWorkspace w;
  w.put("a.txt", "alpha\n");
  struct Case {
    json args;
    std::string expected;
  } cases[] = {
      {json::object(), "INVALID_ARGUMENT: pattern required"},
      {{{"pattern", 5}}, "INVALID_ARGUMENT: pattern required"},
      {{{"pattern", "a"}, {"outputMode", "Content"}},
       "INVALID_ARGUMENT: unknown outputMode: Content (content | filesWithMatches | count)"},
      {{{"pattern", "a"}, {"path", " nope "}},
       "INVALID_ARGUMENT: path is not a file or directory: nope"},
      {{{"pattern", "a"}, {"path", "../x"}}, "PATH_OUTSIDE_WORKSPACE: PATH_OUTSIDE_WORKSPACE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(w.grep(c.args, Searcher::kInProcess)), c.expected) << c.args.dump();
  }
  auto bad_regex = w.grep({{"pattern", "(a"}}, Searcher::kInProcess);
  ASSERT_FALSE(bad_regex);
  EXPECT_EQ(bad_regex.error().code, "INVALID_ARGUMENT");
  EXPECT_NE(bad_regex.error().message.find("missing closing parenthesis"), std::string::npos)
      << bad_regex.error().message;
  auto bad_glob = w.grep({{"pattern", "a"}, {"include", "[a"}}, Searcher::kInProcess);
  ASSERT_FALSE(bad_glob);
  EXPECT_NE(bad_glob.error().message.find("unclosed character class"), std::string::npos);
  EXPECT_EQ(outcome(tools::tool_grep(std::nullopt, std::nullopt, {{"pattern", "a"}}, false,
                                     std::nullopt)),
            "WORKSPACE_REQUIRED: No workspace is open");
}

class GrepBoth : public ::testing::TestWithParam<Searcher> {
 protected:
  json run(const json& args) {
    auto r = w.grep(args, GetParam());
    EXPECT_TRUE(r.has_value()) << outcome(r);
    return r ? *r : json();
  }
  GrepWorkspace w;
};

TEST_P(GrepBoth, ModesShapeTheSameFindings) {
  w.put("old.txt", "needle one\nnothing\nneedle two\n", 100);
  w.put("src/new.txt", "a needle\n", 300);
  w.put("mid.txt", "no match here\n", 200);
  const std::string old_tag = tools::hashline::tag::tag_of_lf_text("needle one\nnothing\nneedle two\n");
  const std::string new_tag = tools::hashline::tag::tag_of_lf_text("a needle\n");

  json content = run({{"pattern", "needle"}});
  EXPECT_EQ(content, json::parse(R"({"count":3,"files":2,"matches":[
      {"line":1,"path":"src/new.txt","text":"a needle"},
      {"line":1,"path":"old.txt","text":"needle one"},
      {"line":3,"path":"old.txt","text":"needle two"}],
      "tags":{"old.txt":")" + old_tag + R"(","src/new.txt":")" + new_tag + R"("},
      "truncated":false})"));

  json files = json::parse(R"({"count":2,"files":["src/new.txt","old.txt"],"tags":{"old.txt":")" +
                           old_tag + R"(","src/new.txt":")" + new_tag + R"("},"truncated":false})");
  for (const char* mode : {"filesWithMatches", "files_with_matches", "files-with-matches"}) {
    EXPECT_EQ(run({{"pattern", "needle"}, {"outputMode", mode}}), files) << mode;
  }
  EXPECT_EQ(without_tags(run({{"pattern", "needle"}, {"outputMode", "count"}})),
            json::parse(R"({"count":3,"counts":[{"count":1,"path":"src/new.txt"},
                {"count":2,"path":"old.txt"}],"truncated":false})"));
  EXPECT_EQ(without_tags(run({{"pattern", "absent"}})),
            json::parse(R"({"count":0,"files":0,"matches":[],"truncated":false})"));
}

TEST_P(GrepBoth, CaseAndEmptyPattern) {
  w.put("a.txt", "FOO\nbar\n");
  EXPECT_EQ(run({{"pattern", "foo"}, {"caseInsensitive", true}})["count"], 1);
  EXPECT_EQ(run({{"pattern", "foo"}, {"caseInsensitive", "true"}})["count"], 0);
  EXPECT_EQ(run({{"pattern", ""}})["count"], 2);
}

TEST_P(GrepBoth, HeadLimitStopsAtTheRightPlace) {
  std::string five;
  for (int i = 0; i < 5; ++i) five += "hit\n";
  w.put("a.txt", five);
  json exact = run({{"pattern", "hit"}, {"headLimit", 5}});
  EXPECT_EQ(exact["count"], 5);
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_FALSE(exact.contains("notice"));
  json over = run({{"pattern", "hit"}, {"headLimit", 4}});
  EXPECT_EQ(over["count"], 4);
  EXPECT_EQ(over["truncated"], true);
  EXPECT_EQ(over["notice"],
            "results are truncated (ordered by modification time, newest first); narrow "
            "path/include or raise headLimit");
  // The files file reached the limit with nothing after it: still truncated.
  json files = run({{"pattern", "hit"}, {"outputMode", "filesWithMatches"}, {"headLimit", 1}});
  EXPECT_EQ(files["files"], json::array({"a.txt"}));
  EXPECT_EQ(files["truncated"], true);
  json counts = run({{"pattern", "hit"}, {"outputMode", "count"}, {"headLimit", 1}});
  EXPECT_EQ(counts["count"], 5);
  EXPECT_EQ(counts["truncated"], true);
}

TEST_P(GrepBoth, HeadLimitDefaultsAndCap) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "x\n";
  w.put("many.txt", many);
  EXPECT_EQ(run({{"pattern", "x"}, {"headLimit", 0}})["count"], 200);
  EXPECT_EQ(run({{"pattern", "x"}, {"headLimit", -3}})["count"], 200);
  EXPECT_EQ(run({{"pattern", "x"}, {"headLimit", "7"}})["count"], 200);
  // The cap shows in files: content records meet the budget first.
  for (int i = 0; i < 4001; ++i) test_files::write(w.root() / "d" / (std::to_string(i) + ".txt"), "x\n");
  json files = run({{"pattern", "x"}, {"outputMode", "filesWithMatches"}, {"headLimit", 10000}});
  EXPECT_EQ(files["files"].size(), 4000u);
  EXPECT_EQ(files["truncated"], true);
}

TEST_P(GrepBoth, ContentBudgetStopsBeforeTheRecordThatPassesIt) {
  const std::string line(1000, 'b');
  std::string text;
  for (int i = 0; i < 300; ++i) text += line + "\n";
  w.put("big.txt", text);
  json r = run({{"pattern", "b"}, {"headLimit", 4000}});
  // Each record counts 7 (path) + 1000 + 48 bytes: 124 fit in 131,072.
  EXPECT_EQ(r["count"], 131072 / (7 + 1000 + 48));
  EXPECT_EQ(r["truncated"], true);
  // The file whose reading stopped the search is not listed.
  EXPECT_EQ(r["files"], 0);
}

TEST_P(GrepBoth, SingleFileAndSensitivePaths) {
  w.put("one.txt", "key=1\n", 100);
  w.put("two.txt", "key=2\n", 200);
  w.put(".env", "key=secret\n");
  w.put(".env.local", "key=secret\n");
  w.put("keys/ID_RSA", "key=secret\n");
  json single = run({{"pattern", "key"}, {"path", "one.txt"}});
  EXPECT_EQ(without_tags(single)["matches"],
            json::parse(R"([{"line":1,"path":"one.txt","text":"key=1"}])"));
  json sensitive = run({{"pattern", "key"}, {"path", ".env"}});
  EXPECT_EQ(sensitive, json::parse(R"({"count":0,"files":0,"matches":[],"truncated":false})"));
  json all = run({{"pattern", "key"}, {"outputMode", "filesWithMatches"}});
  EXPECT_EQ(all["files"], json::array({"two.txt", "one.txt"}));
}

TEST_P(GrepBoth, LineEndsCutsAndOrder) {
  w.put("crlf.txt", "one\r\ntwo\r\n", 500);
  std::string long_line = "start" + std::string(20000, 'y') + "end";
  w.put("long.txt", long_line + "\n", 400);
  w.put("b.txt", "same\n", 300);
  w.put("a.txt", "same\n", 300);
  // (`$` before a carriage return is where the searchers differ: rg keeps the CR in the line.)
  json crlf = run({{"pattern", "tw"}, {"path", "crlf.txt"}});
  EXPECT_EQ(crlf["matches"], json::parse(R"([{"line":2,"path":"crlf.txt","text":"two"}])"));
  json cut = run({{"pattern", "^start"}});
  ASSERT_EQ(cut["count"], 1);
  EXPECT_EQ(cut["matches"][0]["text"].get<std::string>().size(), 16384u);
  EXPECT_EQ(cut["notice"], "1 matching line(s) longer than 16384 characters were cut");
  json same = run({{"pattern", "same"}, {"outputMode", "filesWithMatches"}});
  EXPECT_EQ(same["files"], json::array({"a.txt", "b.txt"}));
  // A match only past the cut: the in-process searcher never sees it.
  json tail = run({{"pattern", "yend"}});
  EXPECT_EQ(tail["count"], GetParam() == Searcher::kRg ? 1 : 0);
}

TEST_P(GrepBoth, BinaryFilesAreNeverTagged) {
  std::string early = "match here\n";
  early += '\0';
  early += "more\n";
  std::string late = "match early\n" + std::string(5000, 'z') + "\n";
  late += '\0';
  late += "\nmatch late\n";
  w.put("early.bin.txt", early);
  w.put("late.txt", late);
  json r = run({{"pattern", "match"}});
  for (const json& m : r["matches"]) EXPECT_NE(m["path"], "early.bin.txt");
  EXPECT_FALSE(r.contains("tags") && r["tags"].contains("early.bin.txt"));
  if (GetParam() == Searcher::kInProcess) {
    // A zero byte after the sampled block does not stop the search of the file.
    EXPECT_EQ(r["matches"], json::parse(R"([{"line":1,"path":"late.txt","text":"match early"},
        {"line":4,"path":"late.txt","text":"match late"}])"));
  }
}

TEST_P(GrepBoth, TagsRecordWhatWasShownWhole) {
  const std::string text = "x1\nplain\nx3 " + std::string(17000, 'c') + "\nx4\n";
  w.put("t.txt", text);
  json r = run({{"pattern", "^x"}});
  ASSERT_EQ(r["count"], 3);
  const std::string t = tools::hashline::tag::tag_of_lf_text(text);
  EXPECT_EQ(r["tags"], json({{"t.txt", t}}));
  auto snap = w.store().lookup_tag("s1", tools::hashline::store::canonical_key(w.root() / "t.txt"), t);
  ASSERT_TRUE(snap.has_value());
  ASSERT_TRUE(snap->seen.has_value());
  // Line 3 was cut, so it was not shown whole.
  EXPECT_EQ(snap->seen->to_vector(), (std::vector<uint32_t>{1, 4}));

  w.put("u.txt", "x\n");
  json files = run({{"pattern", "^x"}, {"outputMode", "filesWithMatches"}, {"path", "u.txt"}});
  auto usnap = w.store().lookup_tag("s1", tools::hashline::store::canonical_key(w.root() / "u.txt"),
                                    files["tags"]["u.txt"].get<std::string>());
  ASSERT_TRUE(usnap.has_value());
  EXPECT_TRUE(usnap->seen.has_value() && usnap->seen->empty());
}

// A file above the whole-read size is tagged in one streaming pass and still recorded.
TEST(GrepTags, LargeFileIsTaggedInOnePass) {
  GrepWorkspace w;
  std::string big = "first line\n";
  const std::string filler(1023, 'f');
  while (big.size() <= tools::kStreamedReadBytes) big += filler + "\n";
  w.put("big.txt", big);
  auto r = w.grep({{"pattern", "^first"}}, Searcher::kInProcess);
  ASSERT_TRUE(r) << outcome(r);
  const std::string tag = tools::hashline::tag::tag_of_lf_text(big);
  EXPECT_EQ((*r)["tags"], json({{"big.txt", tag}}));
  auto snap =
      w.store().lookup_tag("s1", tools::hashline::store::canonical_key(w.root() / "big.txt"), tag);
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->text_kept);
  EXPECT_EQ(snap->seen->to_vector(), (std::vector<uint32_t>{1}));
}

// Links to files: the walk lists them, but reading through one stops at the workspace.
TEST(GrepInProcessLinks, ReadsOnlyLinksThatStayInside) {
  GrepWorkspace w;
  w.put("real.txt", "token inside\n", 100);
  test_files::write(w.base() / "outside.txt", "token outside\n");
  fs::create_symlink(w.root() / "real.txt", w.root() / "in-link.txt");
  fs::create_symlink(w.base() / "outside.txt", w.root() / "out-link.txt");
  auto r = w.grep({{"pattern", "token"}, {"outputMode", "filesWithMatches"}}, Searcher::kInProcess);
  ASSERT_TRUE(r) << outcome(r);
  std::vector<std::string> files = (*r)["files"];
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"in-link.txt", "real.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Searchers, GrepBoth,
                         ::testing::Values(Searcher::kInProcess, Searcher::kRg),
                         [](const auto& info) { return std::string(searcher_name(info.param)); });

}  // namespace
}  // namespace grep_test

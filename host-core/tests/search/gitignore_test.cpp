#include "tools/ignore/gitignore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "search/search_fixture.h"
#include "tools/ignore/walk.h"

namespace fs = std::filesystem;
using tools::ignore::PatternList;
using tools::ignore::Verdict;
using tools::ignore::wildmatch;

namespace {

TEST(Gitignore, WildmatchTable) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"*.c", "a.c", true},
      {"*.c", "src/a.c", false},  // * never crosses "/"
      {"?.c", "ab.c", false},
      {"?.c", "/.c", false},
      {"**/a.c", "a.c", true},  // "**/" also matches no folder
      {"**/a.c", "x/y/a.c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"**", "x/y/z", true},
      {"a**b", "axyb", true},  // not a whole component: a plain star
      {"a**b", "ax/yb", false},
      {"[abc].c", "b.c", true},
      {"[!abc].c", "b.c", false},
      {"[^abc].c", "d.c", true},
      {"[a-c]x", "cx", true},
      {"[]]x", "]x", true},
      {"[[:digit:]]x", "7x", true},
      {"[[:upper:]]x", "ax", false},
      {"[a/]x", "/x", false},  // a class never matches "/"
      {"[abc", "a", false},    // an unclosed class never matches
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"x\\", "x", false},  // a trailing lone backslash never matches
      {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"A.c", "a.c", false},  // case-sensitive
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
}

TEST(Gitignore, LastMatchingPatternDecides) {
  auto list = PatternList::parse(
      "\xEF\xBB\xBF# comment\n*.o\n!keep.o\nbuild/\n/top.txt\ndoc/*.md\nspace\\ \ntrail  \n");
  struct Case {
    const char* path;
    bool is_dir;
    Verdict verdict;
  };
  const std::vector<Case> cases = {
      {"a.o", false, Verdict::kIgnore},
      {"x/keep.o", false, Verdict::kWhitelist},
      {"build", true, Verdict::kIgnore},
      {"build", false, Verdict::kNone},  // a trailing "/" is for folders only
      {"x/build", true, Verdict::kIgnore},
      {"top.txt", false, Verdict::kIgnore},
      {"x/top.txt", false, Verdict::kNone},  // anchored
      {"doc/a.md", false, Verdict::kIgnore},
      {"x/doc/a.md", false, Verdict::kNone},  // an inner "/" anchors too
      {"space ", false, Verdict::kIgnore},    // an escaped trailing blank stays
      {"trail", false, Verdict::kIgnore},     // unescaped trailing blanks go
      {"# comment", false, Verdict::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list.match(c.path, c.is_dir), c.verdict) << c.path;
  }
}

// Our verdict for every path of a generated tree equals git's own (`git check-ignore
// --no-index`): nested .gitignore files, the repository's exclude file and the global excludes.
TEST(Gitignore, WalkerAgreesWithGit) {
  test_files::TempDir tmp("velt-gi");
  const fs::path root = fs::canonical(tmp.path()) / "repo";
  search_fixture::IsolatedHome home(tmp / "home");
  fs::create_directories(root);
  ASSERT_EQ(search_fixture::run("git", {"init", "-q", "."}, root).status, 0);

  const std::vector<std::string> dirs = {
      "",       "sub/",         "sub/deep/", "build/", "doc/",   "doc/x/",  "gen/", "a/b/",
      "x/m/",   "deep2/dir-only/",    "logs/2024/", "cache/", "other/cache/", "sub/build/", "n/gen/q/"};
  const std::vector<std::string> names = {
      "a.o",     "keep.o",     "top-only.txt", "readme.md", "z.txt",   "a.c",    "d.c",
      "ay.h",    "xy.h",       "file#.txt",    "!bang.txt", "q.tmp",   "lib.a",  "libfoo",
      "important.txt", "anchored.c", "y", "m.log", "plain", "dir-only", "esc ", "g.swp",
      "root-global.txt", "Upper.TXT"};
  std::vector<std::string> files;
  for (const auto& d : dirs) {
    for (const auto& n : names) files.push_back(d + n);
  }
  search_fixture::make_tree(root, files);

  test_files::write(root / ".gitignore",
                    "# top level\n*.o\n!keep.o\nbuild/\n/top-only.txt\ndoc/*.md\n**/gen/**\n"
                    "a/**/z.txt\n[abc].c\n[!x]y.h\n\\!bang.txt\nfile\\#.txt\n?.tmp\n*.[oa]\n"
                    "lib*\n!libfoo\ndir-only/\nlogs/**/*.log\n**/cache\nx/*/y\nesc\\ \n"
                    "*.TXT\n");
  test_files::write(root / "sub" / ".gitignore",
                    "*.txt\n!important.txt\n/anchored.c\ndeep/plain\n!build/\n");
  test_files::write(root / "sub" / "deep" / ".gitignore", "!*.o\n!z.txt\nanchored.c\n");
  test_files::write(root / ".git" / "info" / "exclude", "plain\n!sub/plain\nd.c\n");
  test_files::write(tmp / "home" / ".config" / "git" / "ignore",
                    "*.swp\n/root-global.txt\n!d.c\n");

  // Ours: what the walker yields (the repository's own folder left out on both sides).
  std::set<std::string> kept;
  tools::walk::WalkBuilder builder(root);
  builder.standard_filters(true).filter_entry(
      [](const tools::walk::Entry& e) { return e.name != ".git"; });
  builder.run([&](const tools::walk::Entry& e) {
    if (e.type == tools::walk::EntryType::kFile) {
      kept.insert(std::string(e.path.substr(root.native().size() + 1)));
    }
    return true;
  });

  std::string input;
  for (const auto& f : files) input += f + "\n";
  auto git = search_fixture::run("git", {"check-ignore", "--no-index", "--stdin"}, root, input);
  ASSERT_TRUE(git.status == 0 || git.status == 1) << git.status;
  std::set<std::string> git_ignored;
  for (const auto& l : search_fixture::lines(git.out)) git_ignored.insert(l);

  size_t ignored = 0;
  for (const auto& f : files) {
    const bool ours = kept.count(f) == 0;
    const bool theirs = git_ignored.count(f) != 0;
    ignored += theirs ? 1 : 0;
    EXPECT_EQ(ours, theirs) << f << (theirs ? " is ignored by git" : " is kept by git");
  }
  // The table must exercise both outcomes broadly.
  EXPECT_GT(ignored, 40u);
  EXPECT_GT(files.size() - ignored, 40u);
}

}  // namespace

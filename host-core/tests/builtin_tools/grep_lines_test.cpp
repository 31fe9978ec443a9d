// How the in-process searcher reads lines, and that its block search finds exactly the lines
// a line-by-line test finds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "builtin_tools/grep_fixture.h"
#include "platform/fd.h"
#include "tools/grep/line_reader.h"
#include "tools/grep/line_regex.h"
#include "tools/hashline/tag.h"

namespace grep_test {
namespace {

using tools::grep::LineReader;
using tools::grep::LineRegex;
using tools::grep::ScannedLine;

struct Line {
  std::string text;
  bool cut;
  bool operator==(const Line&) const = default;
};

std::vector<Line> read_lines(const std::string& bytes) {
  test_files::TempDir tmp("velt-lines");
  test_files::write(tmp / "f", bytes);
  platform::UniqueFd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  LineReader reader(fd.get());
  std::vector<Line> out;
  ScannedLine l;
  while (reader.next(l)) out.push_back({std::string(l.text), l.cut});
  return out;
}

TEST(GrepLineReader, LinesAsTheSearcherSeesThem) {
  const std::string k64(65536, 'k');
  const std::string utf(5000, '\0');
  std::string four_byte;
  for (int i = 0; i < 16385; ++i) four_byte += "\xF0\x9F\x98\x80";
  struct Case {
    std::string bytes;
    std::vector<Line> lines;
  } cases[] = {
      {"", {}},
      {"a\nb", {{"a", false}, {"b", false}}},
      {"a\n", {{"a", false}}},
      {"\n\n", {{"", false}, {"", false}}},
      {"a\r\nb\r\r\n", {{"a", false}, {"b\r", false}}},
      {"x\xFFy\n", {{"x\xEF\xBF\xBDy", false}}},
      {k64 + "\nz\n", {{k64.substr(0, 16384), true}, {"z", false}}},
      {k64 + "q\nz", {{k64.substr(0, 16384), true}, {"z", false}}},
      {std::string(16384, 'e') + "\n", {{std::string(16384, 'e'), false}}},
      {std::string(16385, 'e'), {{std::string(16384, 'e'), true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_lines(c.bytes), c.lines) << c.bytes.substr(0, 20);
  }
  // 65,536 bytes are kept: 16,384 four-byte characters are not cut by the character cap, but
  // the dropped bytes make the line cut.
  auto lines = read_lines(four_byte + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].cut);
  EXPECT_EQ(lines[0].text.size(), 65536u);
}

TEST(GrepLineRegex, WhichPatternsMaySearchBlocks) {
  struct Case {
    const char* pattern;
    bool local;
  } cases[] = {
      {"foo", true},          {"fo+\\s\\w+$", true}, {"(?:a|b)c", true}, {"\\\\A", true},
      {"(?=x)y", false},      {"(?<!x)y", false},    {"(?i)x", false},   {"(*CR)x", false},
      {"\\Ax", false},        {"x\\z", false},       {"x\\Z", false},    {"\\Gx", false},
      {"a\\Kb", false},       {"x\\", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::grep::pattern_is_line_local(c.pattern), c.local) << c.pattern;
  EXPECT_FALSE(LineRegex::compile("a*", false)->block_search());  // matches empty
  EXPECT_TRUE(LineRegex::compile("a+", false)->block_search());
}

TEST(GrepLineRegex, PlainLiteralsAreFoundWhereTheirBytesFirstOccur) {
  const std::string block = "ab7 x\nzz_q7 zz_q\n7zz_q7\nend zz_q7\n";
  for (const char* lit : {"zz_q7", "7", "q7 z", "end", "d zz", "nope", "zz_q7\n"}) {
    auto r = LineRegex::compile(lit, false);
    ASSERT_TRUE(r) << lit;
    if (!r->block_search()) continue;
    LineRegex::Matcher m(*r);
    for (size_t from = 0; from <= block.size(); ++from) {
      size_t at = 0;
      const auto found = m.find_in_block(block, from, at);
      const size_t want = std::string_view(block).find(lit, from);
      if (want == std::string_view::npos) {
        EXPECT_EQ(found, LineRegex::Matcher::BlockFind::kNone) << lit << " from " << from;
      } else {
        ASSERT_EQ(found, LineRegex::Matcher::BlockFind::kFound) << lit << " from " << from;
        EXPECT_EQ(at, want) << lit << " from " << from;
      }
    }
  }
}

// The literal that every match of a pattern holds: the block search looks for it and tests only
// the lines where it occurs, so a literal that some match lacks would lose matches.
TEST(GrepLineRegex, RequiredLiteralsAreHeldByEveryMatch) {
  struct Case {
    const char* pattern;
    const char* literal;  // "" when the pattern is not read
  } cases[] = {
      {"handle_\\d+_event\\(", "_event("},
      {"foo|bar", ""},              // alternatives at the top
      {"(foo|bar)_quux", "_quux"},  // alternatives inside a group
      {"(?:ab|cd)+xyz", "xyz"},
      {"ab?cdef", "cdef"},  // b may be absent
      {"abc*", "ab"},
      {"vw{2}xyz", "xyz"},
      {"vw{2,}?xyz", "xyz"},
      {"vw{x}", ""},  // a brace that is not a repetition
      {"[vkj]zzq", "zzq"},
      {"[]v]zzq", "zzq"},
      {"[^]v]zzq", "zzq"},
      {"[[:alpha:]]zzq", "zzq"},
      {"zz\\.q", "zz.q"},  // an escaped symbol is itself
      {"zz\\ q", "zz q"},
      {"\\bvoid\\b", "void"},
      {"v\\sx", "x"},   // the rarer of two
      {"\\x41zq", ""},  // escapes with arguments are not read
      {"\\Qa|b\\E", ""},
      {"\\1zq", ""},
      {"\\p{L}zq", ""},
      {"(?i)zq", ""},
      {"(?=zq)z", ""},
      {"(*UTF)zq", ""},
      {"a.bcd", "bcd"},
      {"\xC3\xA9+zqx", "zqx"},  // a character beyond ASCII is not a literal byte
      {"zq\nx", ""},            // a control byte written out
      {"*zq", ""},
      {"zq)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::grep::required_literal(c.pattern), c.literal) << c.pattern;
  }
}

// With a required literal, the block search points at lines that may match; every line before
// the one it points at holds no match, and a block without the literal has none.
TEST(GrepLineRegex, RequiredLiteralPointsAtTheFirstLineThatMayMatch) {
  const std::string block =
      "let x = handle_12_event(ctx);\nhandle__event(\nhandle_7_event(\nno_event( here\n"
      "handle_99_event(z)\n";
  auto r = LineRegex::compile("handle_\\d+_event\\(", false);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->block_search());
  LineRegex::Matcher m(*r);
  // The lines that match, by their start offsets.
  std::vector<size_t> starts;
  for (size_t p = 0; p < block.size();) {
    const size_t nl = block.find('\n', p);
    if (m.matches(std::string_view(block).substr(p, nl - p))) starts.push_back(p);
    p = nl + 1;
  }
  ASSERT_EQ(starts.size(), 3u);
  for (size_t from = 0; from < block.size(); from = block.find('\n', from) + 1) {
    size_t at = 0;
    const auto found = m.find_in_block(block, from, at);
    const auto next =
        std::find_if(starts.begin(), starts.end(), [&](size_t s) { return s >= from; });
    if (next == starts.end()) {
      // Lines holding "_event(" may still be pointed at; none of them matches.
      if (found == LineRegex::Matcher::BlockFind::kFound) {
        const size_t line =
            block.rfind('\n', at) == std::string::npos ? 0 : block.rfind('\n', at) + 1;
        EXPECT_FALSE(m.matches(std::string_view(block).substr(line, block.find('\n', at) - line)));
      }
      continue;
    }
    ASSERT_EQ(found, LineRegex::Matcher::BlockFind::kFound) << "from " << from;
    EXPECT_GE(at, from);
    EXPECT_LT(at, block.find('\n', *next)) << "from " << from;  // at or before the next match
  }
  size_t at = 0;
  EXPECT_EQ(m.find_in_block("handle_1_evnt(\nno match here\n", 0, at),
            LineRegex::Matcher::BlockFind::kNone);
}

TEST(GrepLineRegex, LimitsEndAMatchAsNoMatch) {
  auto r = LineRegex::compile("(a+)+$", false);
  ASSERT_TRUE(r);
  LineRegex::Matcher m(*r);
  EXPECT_FALSE(m.matches(std::string(40, 'a') + "b"));
  EXPECT_TRUE(m.matches("aaa"));
}

// The in-process search against a plain reference: every line read with LineReader::next and
// tested alone. Files mix short lines, CRLF, long lines, bad UTF-8 and a missing final LF.
TEST(GrepInProcess, BlockSearchFindsWhatLineByLineFinds) {
  GrepWorkspace w;
  std::mt19937 rng(7);
  const char* words[] = {"foo", "bar", "Foo", "baz qux", "a", "", "x\r", "\xC3\xA9t\xC3\xA9",
                         "\xFF", "foofoo", "end"};
  for (int f = 0; f < 12; ++f) {
    std::string text;
    const int lines = 200 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < lines; ++i) {
      const int n = static_cast<int>(rng() % 4);
      for (int k = 0; k < n; ++k) text += std::string(words[rng() % std::size(words)]) + " ";
      if (rng() % 500 == 0) text += std::string(17000 + rng() % 60000, 'l') + "foo";
      text += (f % 3 == 0 && rng() % 7 == 0) ? "\r\n" : "\n";
    }
    if (f % 2 == 1) text += "foo at the end";
    w.put("f" + std::to_string(f) + ".txt", text, 1000 + f);
  }
  const char* patterns[] = {
      "foo",          "^foo",  "foo $",      "\\bbaz\\b", "o\\s+b",          "\\w+t\\w$",
      "end $",        "l+foo", "[^a-z ]$",   "qux\\s",    "t\\x{e9}",        "baz qux",
      "foo b",        "r x",   "ba[rz] qux", "fo+ bar",   "(?:foo|bar) baz", "foo\\b.*end",
      "foo\\s+foofoo"};
  for (const char* p : patterns) {
    for (bool ci : {false, true}) {
      auto regex = LineRegex::compile(p, ci);
      ASSERT_TRUE(regex) << p;
      tools::GrepRequest req = w.request({{"pattern", p}, {"outputMode", "count"}});
      tools::GrepOutcome got = tools::search_in_process(req, *regex, nullptr);
      // Reference.
      std::vector<std::pair<std::string, uint64_t>> want;
      for (int f = 11; f >= 0; --f) {
        const std::string name = "f" + std::to_string(f) + ".txt";
        platform::UniqueFd fd(::open((w.root() / name).c_str(), O_RDONLY | O_CLOEXEC));
        LineReader reader(fd.get());
        LineRegex::Matcher m(*regex);
        uint64_t count = 0;
        ScannedLine l;
        while (reader.next(l)) count += m.matches(l.text) ? 1 : 0;
        if (count > 0) want.emplace_back(name, count);
      }
      EXPECT_EQ(got.counts, want) << p << (ci ? " (caseless)" : "");

      // Line numbers and texts in content mode, for one file.
      tools::GrepRequest one =
          w.request({{"pattern", p}, {"path", "f3.txt"}, {"headLimit", 40}});
      tools::GrepOutcome lines = tools::search_in_process(one, *regex, nullptr);
      std::vector<std::pair<uint64_t, std::string>> got_lines, want_lines;
      for (const auto& m : lines.matches) got_lines.emplace_back(m.line, m.text);
      platform::UniqueFd fd(::open((w.root() / "f3.txt").c_str(), O_RDONLY | O_CLOEXEC));
      LineReader reader(fd.get());
      LineRegex::Matcher m(*regex);
      ScannedLine l;
      uint64_t n = 0;
      while (reader.next(l) && want_lines.size() < 40) {
        ++n;
        if (m.matches(l.text)) want_lines.emplace_back(n, std::string(l.text));
      }
      // The content budget may stop earlier than the head limit: compare what was reported.
      EXPECT_EQ(got_lines.empty(), want_lines.empty()) << p;
      if (got_lines.size() < want_lines.size()) want_lines.resize(got_lines.size());
      EXPECT_EQ(got_lines, want_lines) << p << (ci ? " (caseless)" : "");
    }
  }
}

// Files whose first block the file tools take as binary are not searched: the searcher's quick
// look must give the file tools' own answer, around the 30 % share and the sample's end, and
// for bytes above 0x7F (which no control rule counts).
TEST(GrepInProcess, SkipsExactlyTheFilesTheFileToolsTakeAsBinary) {
  GrepWorkspace w;
  auto with = [](size_t count, char byte, size_t total) {
    std::string t = "z\n";
    for (size_t i = 0; t.size() < total; ++i) t.push_back(i < count ? byte : 'a');
    return t;
  };
  std::string nul_late = with(0, 'a', 6000);
  nul_late[5000] = '\0';
  std::string nul_early = with(0, 'a', 6000);
  nul_early[100] = '\0';
  const std::string cases[] = {
      with(0, 'a', 6000),
      nul_early,
      nul_late,                  // beyond the 4,096 sampled bytes
      with(1228, '\x01', 6000),  // 1,228 of 4,096: not above 30 %
      with(1229, '\x01', 6000),  // 1,229: above
      with(2000, '\t', 6000),    // tab to carriage return are not counted
      with(2000, '\r', 6000),
      with(2000, '\x0B', 6000),
      with(2000, '\x0E', 6000),
      with(2000, '\x1F', 6000),
      with(2000, '\x08', 6000),
      with(2000, '\x7F', 6000),
      with(2000, '\x80', 6000),
      with(2000, '\xFF', 6000),
      with(3, '\x01', 5),  // shorter than one vector step
      with(1, '\x1E', 30),
  };
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "b" + std::to_string(i);
    w.put(name, cases[i], 2000 - static_cast<long>(i));
    if (!tools::hashline::tag::looks_binary_bytes(cases[i])) want.push_back(name);
  }
  auto regex = LineRegex::compile("z", false);
  ASSERT_TRUE(regex);
  const tools::GrepOutcome got = tools::search_in_process(
      w.request({{"pattern", "z"}, {"outputMode", "filesWithMatches"}}), *regex, nullptr);
  EXPECT_EQ(got.files, want);
  EXPECT_GT(want.size(), 3u);
  EXPECT_LT(want.size(), std::size(cases));
}

// Files are scanned while the walk goes on, before the newest-first order is known; in content
// mode the hits those scans keep are bounded, and a file whose scan stopped at the bound is
// scanned again at its turn. With no room at all every such file is scanned twice: the result
// must not change, whatever the head limit cuts.
TEST(GrepInProcess, FilesScannedAheadOfTheOrderGiveTheSameResult) {
  GrepWorkspace w;
  std::mt19937 rng(11);
  struct File {
    std::string rel;
    long mtime;
    std::vector<std::string> lines;
  };
  std::vector<File> files;
  // Walk order (by folder and name) differs from the merge order (newest first, then path).
  for (int f = 0; f < 80; ++f) {
    File file{"d" + std::to_string(f % 7) + "/f" + std::to_string(f) + ".txt",
              1000 + static_cast<long>(rng() % 50),
              {}};
    std::string text;
    for (int i = 0; i < 40; ++i) {
      file.lines.push_back((rng() % 3 == 0 ? "hit " : "miss ") + std::to_string(f) + ":" +
                           std::to_string(i));
      text += file.lines.back() + "\n";
    }
    w.put(file.rel, text, file.mtime);
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.rel < b.rel;
  });
  std::vector<std::tuple<std::string, uint64_t, std::string>> want;
  for (const File& f : files) {
    for (size_t i = 0; i < f.lines.size(); ++i) {
      if (f.lines[i].starts_with("hit")) want.emplace_back(f.rel, i + 1, f.lines[i]);
    }
  }

  auto regex = LineRegex::compile("^hit", false);
  ASSERT_TRUE(regex);
  for (size_t head : {size_t{5}, size_t{200}, size_t{4000}}) {
    tools::GrepRequest req = w.request({{"pattern", "^hit"}, {"headLimit", head}});
    const tools::GrepOutcome roomy = tools::search_in_process(req, *regex, nullptr);
    std::vector<std::tuple<std::string, uint64_t, std::string>> got;
    for (const auto& m : roomy.matches) got.emplace_back(m.path, m.line, m.text);
    ASSERT_LE(got.size(), want.size());
    EXPECT_EQ(got, std::vector(want.begin(), want.begin() + static_cast<ptrdiff_t>(got.size())));
    EXPECT_EQ(got.size(), std::min(head, want.size())) << "head limit " << head;
    // No room ahead of the order at all: every file scanned during the walk is scanned again.
    const tools::GrepOutcome none = tools::search_in_process(req, *regex, nullptr, 0);
    const tools::GrepOutcome some = tools::search_in_process(req, *regex, nullptr, 2000);
    for (const tools::GrepOutcome* o : {&none, &some}) {
      EXPECT_EQ(tools::grep_output(req.mode, *o), tools::grep_output(req.mode, roomy))
          << "head limit " << head;
    }
  }
}

}  // namespace
}  // namespace grep_test

// Match positions, excerpts, the prefilter decision and the SQL contains function.
#include <gtest/gtest.h>

#include <string>

#include "db/search_contains.h"
#include "search/search.h"
#include "search_fixture.h"
#include "text/chars.h"

namespace {

using session_search::can_prefilter;
using session_search::excerpt;
using session_search::match_range;
using session_search::sentence_excerpt;

const std::string kDotAbove = "\u0307";
const std::string kCapitalIDot = "\u0130";  // lowers to "i" + U+0307

TEST(SearchText, MatchRangeCountsCharactersOfTheGivenText) {
  struct Case {
    std::string text, needle;
    std::optional<std::pair<size_t, size_t>> want;
  } cases[] = {
      {"Hello World", "world", std::make_pair(6, 11)},
      {"Hello World", "  WORLD\t", std::make_pair(6, 11)},  // the needle is trimmed
      {"Hello World", "   ", std::nullopt},
      {"Hello World", "xyz", std::nullopt},
      {"你好世界，再见", "世界", std::make_pair(2, 4)},
      // One character lowering to two: the match covers the original character.
      {"x" + kCapitalIDot + "stanbul", "i" + kDotAbove + "stan", std::make_pair(1, 6)},
      {"x" + kCapitalIDot + "stanbul", "stan", std::make_pair(2, 6)},
      {"Ünïcödé ÀB", "àb", std::make_pair(8, 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_range(c.text, c.needle), c.want) << c.text << " / " << c.needle;
  }
}

TEST(SearchText, ExcerptWindowsAroundTheMatch) {
  // No match: the first `max` characters, ellipsis only at the cut end.
  EXPECT_EQ(excerpt("abcdefghij", "zz", 4), "abcd\u2026");
  EXPECT_EQ(excerpt("abcd", "zz", 4), "abcd");
  EXPECT_EQ(excerpt("", "", 65536), "");
  // Match near the start: no leading ellipsis.
  EXPECT_EQ(excerpt("abcdefghij", "c", 6), "abcdef\u2026");
  // Match further in: max/3 characters before it.
  EXPECT_EQ(excerpt("abcdefghijklmnop", "j", 6), "\u2026hijklm\u2026");
  // Multibyte characters are counted as characters.
  std::string text;
  for (int i = 0; i < 30; ++i) text += "字";
  text += "目标";
  for (int i = 0; i < 30; ++i) text += "字";
  const std::string got = excerpt(text, "目标", 12);
  EXPECT_EQ(got, "\u2026字字字字目标字字字字字字\u2026");
}

TEST(SearchText, ExcerptKeepsAMatchLongerThanTheWindow) {
  const std::string got = excerpt("0123456789abcdefghij", "89abcdefgh", 6);
  // start 8, lead 2, begin 6, window end max(12, 18) = 18.
  EXPECT_EQ(got, "\u20266789abcdefgh\u2026");
}

TEST(SearchText, SentenceExcerptFindsTheSentenceOfTheMatch) {
  struct Case {
    std::string text, needle, want;
  } cases[] = {
      {"First one. Second has the needle! Third here.", "needle", "Second has the needle!"},
      {"Pi is 3.14 exactly. Next.", "3.14", "Pi is 3.14 exactly."},
      {"e.g.this stays. Next one.", "stays", "e.g.this stays."},
      {"He said \"stop.\" Then left.", "stop", "He said \"stop.\""},
      {"Really?!\" she asked. Done.", "really", "Really?!\""},
      {"line one\nline two here\nline three", "two", "line two here"},
      {"第一句。第二句有目标！第三句。", "目标", "第二句有目标！"},
      // A match that spans a boundary keeps both sentences.
      {"One. Two. Three.", "one. two", "One. Two."},
      {"no boundary at all", "bound", "no boundary at all"},
      {"   padded sentence   ", "padded", "padded sentence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sentence_excerpt(c.text, c.needle, 180), c.want) << c.text;
  }
}

TEST(SearchText, LongSentenceFallsBackToTheWindowExcerpt) {
  std::string sentence = std::string(100, 'a') + " needle " + std::string(200, 'b');
  const std::string got = sentence_excerpt("Short. " + sentence + ". Tail.", "needle", 180);
  // 60 characters before the match, 180 in all, cut on both sides.
  const std::string want =
      "\u2026" + std::string(59, 'a') + " needle " + std::string(113, 'b') + "\u2026";
  EXPECT_EQ(got, want);
  EXPECT_EQ(text::char_count(got), 182u);
  // Without a match: the window excerpt of the whole text.
  EXPECT_EQ(sentence_excerpt("abc. def.", "zzz", 3), "abc\u2026");
}

TEST(SearchText, PrefilterOnlyWhereTheIndexCannotLoseMatches) {
  struct Case {
    std::string needle;
    bool want;
  } cases[] = {
      {"ab", false},  // trigrams need three characters
      {"abc", true},    {"ABC def", true},
      {"café", false},  // cased letter outside ASCII
      {"ΟΔΟΣ", false},  {"i" + kDotAbove + "st", false},
      {"日本語", true},  // caseless ideographs
      {"世界", false},  {"50%_\"x\"", true},
      {"123", true},
  };
  for (const auto& c : cases) EXPECT_EQ(can_prefilter(c.needle), c.want) << c.needle;
}

TEST(SearchText, ParseDirection) {
  EXPECT_EQ(session_search::parse_direction("before"), session_search::Direction::kBefore);
  EXPECT_EQ(session_search::parse_direction("after"), session_search::Direction::kAfter);
  EXPECT_EQ(session_search::parse_direction("around"), session_search::Direction::kAround);
  EXPECT_EQ(session_search::parse_direction("Around"), std::nullopt);
  EXPECT_EQ(session_search::parse_direction(""), std::nullopt);
}

class ContainsFunction : public searchtest::SearchDb {
 protected:
  // The function's answer, or the error text.
  std::string call(const std::string& sql_args) {
    auto st = db_.conn.prepare("SELECT tarn_search_contains(" + sql_args + ")");
    if (!st) return "prepare: " + st.error().message;
    auto row = st->step();
    if (!row) return "error: " + row.error().message;
    return std::to_string(st->column_int64(0));
  }
};

TEST_F(ContainsFunction, MatchesByFullLowerCase) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"'Hello World', 'o w'", "1"},
      {"'Hello World', 'WORLD'", "1"},
      {"'Hello', 'help'", "0"},
      {"NULL, 'x'", "0"},
      {"NULL, ''", "1"},  // the empty needle is in every text
      {"'abc', ''", "1"},
      {"'" + kCapitalIDot + "stanbul', 'i" + kDotAbove + "stanbul'", "1"},
      {"'H ΟΔΟΣ', 'ΟΔΟΣ'", "1"},  // both sides take the final-sigma form
      {"'你好世界', '世界'", "1"},
      {"'50% off', '50%'", "1"},
      {"'500 off', '50%'", "0"},
      {"'a_b', 'a_b'", "1"},
      {"'axb', 'a_b'", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.want) << c.args;
}

TEST_F(ContainsFunction, WrongTypesFailTheStatement) {
  for (const std::string args : {"1, 'x'", "x'00', 'x'", "1.5, 'x'", "'x', NULL", "'x', 1"}) {
    EXPECT_EQ(call(args).rfind("error: Invalid function parameter type", 0), 0u) << args;
  }
}

TEST(SearchContains, AsciiFastPathAgreesWithFullLowering) {
  EXPECT_TRUE(db::search_contains("SOME Text", "me t"));
  EXPECT_FALSE(db::search_contains("SOME Text", "mex"));
  // Non-ASCII text that lowers to ASCII (the Kelvin sign becomes "k").
  EXPECT_TRUE(db::search_contains("\u212Aelvin", "kelvin"));
  EXPECT_TRUE(db::search_contains("", ""));
  EXPECT_FALSE(db::search_contains("", "a"));
}

// The fast path folds eight bytes at a time: every ASCII byte, at every place of a word and of
// the tail, must lower to its lower case and to nothing else (the neighbours of the letters, '@'
// '[' '`' '{', included).
TEST(SearchContains, EveryAsciiByteLowersAloneAtEveryPosition) {
  for (int c = 1; c < 0x80; ++c) {
    const char lowered = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (size_t pos = 0; pos < 19; ++pos) {
      std::string text(19, ' ');
      text[pos] = static_cast<char>(c);
      for (int d = 1; d < 0x80; ++d) {
        if (d == ' ') continue;
        const std::string needle(1, static_cast<char>(d));
        ASSERT_EQ(db::search_contains(text, needle), d == lowered)
            << "byte " << c << " at " << pos << ", needle " << d;
      }
    }
  }
}

}  // namespace

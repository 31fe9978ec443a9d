#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/case.h"

namespace {

TEST(Case, FullLowerCasing) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "Hello WORLD 123", "hello world 123"},
      {"ascii I is not dotless", "I", "i"},
      {"latin-1", "\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ
      {"mixed",
       "Gr\xC3\x9C\xC3\x9F"
       "E",
       "gr\xC3\xBC\xC3\x9F"
       "e"},                                                  // GrÜßE
      {"capital I with dot grows", "\xC4\xB0", "i\xCC\x87"},  // U+0130
      {"U+0130 inside a word", "\xC4\xB0STANBUL", "i\xCC\x87stanbul"},
      // final sigma: Σ at the end of a word after a cased letter
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // ΟΔΟΣ
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},                // οδος (ς)
      {"final sigma per word", "\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3",  // ΣΑΣ ΣΑΣ
       "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1\xCF\x82"},  // σας σας
      {"lone sigma is not final", "\xCE\xA3", "\xCF\x83"},
      {"sigma before punctuation", "A\xCE\xA3.", "a\xCF\x82."},
      {"sigma before a case-ignorable then a letter", "\xCE\x91\xCE\xA3'\xCE\x91",
       "\xCE\xB1\xCF\x83'\xCE\xB1"},
      {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},  // ẞ -> ß
      {"kelvin sign", "\xE2\x84\xAA", "k"},
      {"ohm sign", "\xE2\x84\xA6", "\xCF\x89"},
      {"title-case digraph", "\xC7\x85", "\xC7\x86"},                        // ǅ -> ǆ
      {"cyrillic", "\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"no case", "\xF0\x9F\x98\x80 \xE4\xB8\xAD", "\xF0\x9F\x98\x80 \xE4\xB8\xAD"},
      {"already lower",
       "stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e"},
      {"ill-formed bytes become U+FFFD",
       "A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.name;
}

TEST(Case, AsciiMappingsTouchOnlyAsciiLetters) {
  EXPECT_EQ(text::to_lower_ascii("AbC-\xC3\x89z"), "abc-\xC3\x89z");
  EXPECT_EQ(text::to_upper_ascii("aBc-\xC3\xA9Z"), "ABC-\xC3\xA9Z");
  EXPECT_EQ(text::to_lower_ascii("[@Z`"), "[@z`");
}

TEST(Case, IgnoreAsciiCaseComparisons) {
  struct Case {
    std::string a, b;
    int order;
  };
  const std::vector<Case> cases = {
      {"", "", 0},
      {"SKILL.md", "skill.MD", 0},
      {"alpha", "Beta", -1},
      {"beta", "ALPHA", 1},
      {"abc", "ABCD", -1},           // a prefix sorts first
      {"\xC3\x89", "\xC3\xA9", -1},  // É and é differ: only ASCII letters fold
      {"[", "a", -1},                // compared after folding: '[' (0x5B) < 'a'
      {"_", "A", -1},                // and '_' (0x5F) < 'a' as well
  };
  for (const auto& c : cases) {
    const int r = text::compare_ignore_ascii_case(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(text::equals_ignore_ascii_case(c.a, c.b), c.order == 0) << c.a << " vs " << c.b;
  }
}

}  // namespace

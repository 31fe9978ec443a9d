#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/chars.h"

namespace {

TEST(Chars, CountsScalarValuesAndUtf16Units) {
  struct Case {
    std::string in;
    size_t chars;
    size_t utf16;
  };
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"hello", 5, 5},
      {"h\xC3\xA9llo", 5, 5},  // é: 2 bytes, one character
      {"\xE2\x82\xAC"
       "5",
       2, 2},                      // €5
      {"\xF0\x9F\x98\x80", 1, 2},  // outside the BMP: a surrogate pair
      {"a\xF0\x9F\x98\x80"
       "b",
       3, 4},
      {"\xE0\x80", 2, 2},      // two ill-formed units, each one U+FFFD
      {"\xF0\x9F\x98", 1, 1},  // one truncated unit
      {"\xF0\x9F\x98\x80\xF0\x9F\x98", 2, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::char_count(c.in), c.chars) << c.in;
    EXPECT_EQ(text::utf16_length(c.in), c.utf16) << c.in;
  }
}

TEST(Chars, ClipsByCharactersNotBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"hello", 0, ""},
      {"hello", 3, "hel"},
      {"hello", 5, "hello"},
      {"hello", 99, "hello"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x81x", 1, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 2, "\xE2\x82\xAC\xE2\x82\xAC"},
      {"\xF0\x9F\x98"
       "abc",
       2,
       "\xF0\x9F\x98"
       "a"},  // the truncated unit is kept whole
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::clip_chars(c.in, c.n), c.out) << c.in << " " << c.n;
    EXPECT_EQ(text::char_prefix_bytes(c.in, c.n), c.out.size()) << c.in << " " << c.n;
  }
}

TEST(Chars, MultiByteTextOf2001CharactersClipsTo2000) {
  std::string s;
  for (int i = 0; i < 2001; ++i) s += "\xC3\xA9";
  const auto clipped = text::clip_chars(s, 2000);
  EXPECT_EQ(text::char_count(clipped), 2000u);
  EXPECT_EQ(clipped.size(), 4000u);
}

TEST(Chars, FloorBoundaryNeverSplitsACharacter) {
  const std::string s =
      "a\xF0\x9F\x98\x80"
      "b";  // a, U+1F600 (4 bytes), b
  const std::vector<size_t> expected = {0, 1, 1, 1, 1, 5, 6};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(text::floor_char_boundary(s, i), expected[i]) << i;
    EXPECT_EQ(text::is_char_boundary(s, i), expected[i] == i) << i;
  }
  EXPECT_EQ(text::floor_char_boundary(s, 100), s.size());
  EXPECT_FALSE(text::is_char_boundary(s, 7));
  EXPECT_EQ(text::clip_bytes(s, 4), "a");
  EXPECT_EQ(text::clip_bytes(s, 5), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(text::clip_bytes(s, 0), "");
}

TEST(Chars, BoundariesOfIllFormedTextFollowTheDecodingUnits) {
  struct Case {
    std::string in;
    size_t i;
    size_t floor;
  };
  const std::vector<Case> cases = {
      {"\x80\x80\x80\x80\x80", 4, 4},   // stray continuation bytes are units of their own
      {"\xE0\x80", 1, 1},               // E0 cannot take 80: E0 alone is a unit
      {"\xE2\x82\xAC", 2, 0},           // inside a valid character
      {"\xE2\x82", 1, 0},               // inside a truncated sequence
      {"\xF0\x9F\x98\x80\x80", 4, 4},   // the byte after a complete character
      {"x\xF1\x80\x80\x80\x80", 5, 5},  // fifth continuation after a four-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(text::floor_char_boundary(c.in, c.i), c.floor) << c.i;
}

}  // namespace

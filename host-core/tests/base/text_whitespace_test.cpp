#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

#include "text/whitespace.h"

namespace {

// The own table must agree with the White_Space property of the Unicode data ICU carries.
TEST(WhiteSpace, TableMatchesUnicodeProperty) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(text::is_white_space(static_cast<char32_t>(c)), u_isUWhiteSpace(c) != 0)
        << std::hex << c;
  }
}

TEST(WhiteSpace, Trim) {
  struct Case {
    std::string in;
    std::string both;
    std::string start;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      // U+0085 NEL, U+00A0 no-break space, U+3000 ideographic space
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x", "x\xE3\x80\x80", "\xC2\x85\xC2\xA0x"},
      // U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ay\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "y",
       "y\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
       "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ay"},
      // U+FEFF (byte order mark) and U+200B (zero width space) are not white space
      {"\xEF\xBB\xBFz\xE2\x80\x8B", "\xEF\xBB\xBFz\xE2\x80\x8B", "\xEF\xBB\xBFz\xE2\x80\x8B",
       "\xEF\xBB\xBFz\xE2\x80\x8B"},
      // ill-formed bytes are not white space, and a lone 0x85 is not U+0085
      {" \xC2 ", "\xC2", "\xC2 ", " \xC2"},
      {"x\x85", "x\x85", "x\x85", "x\x85"},
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},
      {"\xE0\xC2\x85", "\xE0", "\xE0\xC2\x85", "\xE0"},
      {"\xF0\xE2\x80\x80", "\xF0", "\xF0\xE2\x80\x80", "\xF0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim(c.in), c.both) << c.in;
    EXPECT_EQ(text::trim_start(c.in), c.start) << c.in;
    EXPECT_EQ(text::trim_end(c.in), c.end) << c.in;
    EXPECT_EQ(text::is_blank(c.in), c.both.empty()) << c.in;
  }
}

TEST(WhiteSpace, SplitOnRuns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::split_white_space(""), V{});
  EXPECT_EQ(text::split_white_space(" \n\t"), V{});
  EXPECT_EQ(text::split_white_space("  one  two\n\nthree "), (V{"one", "two", "three"}));
  EXPECT_EQ(text::split_white_space("a\xE3\x80\x80"
                                    "b\xC2\xA0"
                                    "c"),
            (V{"a", "b", "c"}));
  EXPECT_EQ(text::split_white_space("\xEF\xBB\xBFword"), (V{"\xEF\xBB\xBFword"}));
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.h"
#include "text/utf8_stream.h"

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  const char* name;
  std::string in;
  std::string out;
};

std::vector<LossyCase> lossy_cases() {
  return {
      {"empty", "", ""},
      {"ascii", "abc", "abc"},
      {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
      // The standard's own example of substitution per maximal subpart.
      {"mixed subparts", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {"overlong two-byte", "\xC0\x80", R + R},
      {"overlong three-byte", "\xE0\x80\x80", R + R + R},
      {"overlong four-byte", "\xF0\x80\x80\x80", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead F5", "\xF5\x80\x80\x80", R + R + R + R},
      {"byte FF",
       "a\xFF"
       "b",
       "a" + R + "b"},
      {"stray continuation", "\x80", R},
      {"truncated two-byte at end", "a\xC2", "a" + R},
      {"truncated three-byte at end", "\xE2\x82", R},
      {"truncated four-byte at end", "\xF0\x9F\x98", R},
      {"truncated four-byte then ascii",
       "\xF0\x9F\x98"
       "A",
       R + "A"},
      {"truncated then valid", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
      {"two truncated in a row", "\xF0\x9F\xF0\x9F", R + R},
      {"raw replacement kept", R, R},
  };
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
  for (const auto& c : lossy_cases()) {
    EXPECT_EQ(text::to_utf8_lossy(c.in), c.out) << c.name;
    EXPECT_TRUE(text::is_valid_utf8(text::to_utf8_lossy(c.in))) << c.name;
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.name;
  }
}

TEST(Utf8, FirstInvalidOffset) {
  struct Case {
    std::string in;
    std::optional<size_t> offset;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},  {"h\xC3\xA9llo", std::nullopt}, {"ab\x80", 2},
      {"\xC3\xA9\xC3", 2}, {"ok\xED\xA0\x80", 2},          {"\xF0\x9F\x98\x80\xF0\x9F\x98", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(text::first_invalid_utf8(c.in), c.offset) << c.in;
}

TEST(Utf8, CheckNamesTheOffset) {
  EXPECT_TRUE(text::check_utf8("fine \xE2\x82\xAC"));
  auto st = text::check_utf8("abc\xFF");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid UTF-8 at byte offset 3");
}

TEST(Utf8, DecodeUnitReportsKindAndLength) {
  auto u = text::decode_utf8_unit("\xE2\x82\xAC", 0);
  EXPECT_EQ(u.kind, text::Utf8Unit::kValid);
  EXPECT_EQ(u.scalar, 0x20AC);
  EXPECT_EQ(u.length, 3);
  u = text::decode_utf8_unit("\xE2\x82", 0);
  EXPECT_EQ(u.kind, text::Utf8Unit::kIncomplete);
  EXPECT_EQ(u.length, 2);
  u = text::decode_utf8_unit("\xE2\x82x", 0);
  EXPECT_EQ(u.kind, text::Utf8Unit::kInvalid);
  EXPECT_EQ(u.scalar, text::kReplacementChar);
  EXPECT_EQ(u.length, 2);
  EXPECT_EQ(text::decode_utf8_unit("ab", 2).length, 0);
}

TEST(Utf8, AppendEncodesEveryLengthAndRefusesNonScalars) {
  std::string s;
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600'}) text::append_utf8(s, c);
  EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::string bad;
  text::append_utf8(bad, 0xD800);
  text::append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, R + R);
}

// Feeding the same bytes in any chunking gives the same text as decoding them at once.
TEST(Utf8Stream, EveryChunkingMatchesWholeDecoding) {
  for (const auto& c : lossy_cases()) {
    const std::string& in = c.in;
    for (size_t cut1 = 0; cut1 <= in.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= in.size(); ++cut2) {
        text::Utf8StreamDecoder d;
        std::string out = d.push(in.substr(0, cut1));
        out += d.push(in.substr(cut1, cut2 - cut1));
        out += d.push(in.substr(cut2));
        out += d.finish();
        EXPECT_EQ(out, c.out) << c.name << " cut at " << cut1 << "," << cut2;
      }
    }
  }
}

TEST(Utf8Stream, SplitCharacterIsDecodedWholeWhenItsLastByteArrives) {
  text::Utf8StreamDecoder d;
  EXPECT_EQ(d.push("ab\xF0\x9F"), "ab");
  EXPECT_EQ(d.pending_size(), 2u);
  EXPECT_EQ(d.push("\x98"), "");
  EXPECT_EQ(d.push("\x80z"), "\xF0\x9F\x98\x80z");
  EXPECT_EQ(d.pending_size(), 0u);
  EXPECT_EQ(d.finish(), "");
}

TEST(Utf8Stream, StreamEndingInsideACharacterGivesOneReplacement) {
  text::Utf8StreamDecoder d;
  EXPECT_EQ(d.push("x\xE2\x82"), "x");
  EXPECT_EQ(d.finish(), R);
  EXPECT_EQ(d.pending_size(), 0u);
  EXPECT_EQ(d.finish(), "");
}

TEST(Utf8Stream, PendingBytesThatCannotContinueBecomeOneReplacement) {
  text::Utf8StreamDecoder d;
  EXPECT_EQ(d.push("\xE2\x82"), "");
  EXPECT_EQ(d.push("A"), R + "A");
}

}  // namespace

namespace {

// Long ASCII runs (decoded in bulk) around characters, invalid bytes and sequences cut by a
// chunk edge.
TEST(Utf8Stream, LongAsciiRunsAroundOtherBytes) {
  const std::string in = "plain ascii text, 8+ bytes\xC3\xA9more ascii than a word\xFF\xFE" 
                         "0123456789abcdef\xF0\x9F\x98\x80tail of the run!\xE2\x82";
  const std::string whole = text::to_utf8_lossy(in);
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    text::Utf8StreamDecoder d;
    std::string out = d.push(in.substr(0, cut));
    out += d.push(in.substr(cut));
    out += d.finish();
    EXPECT_EQ(out, whole) << "cut at " << cut;
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "text/quote.h"

namespace text_quote_test {
namespace {

using text::QuoteStyle;

std::string quoted(std::string_view s, QuoteStyle style) {
  std::string out = "<";  // appends, never replaces
  text::append_quoted(out, s, style);
  return out;
}

// One input in each style: where the styles part ways is what the formats they feed rely on
// (curl reads "\b" as "b"; a message keeps the id's own bytes).
TEST(Quote, EachStyleEscapesByItsOwnRules) {
  using namespace std::string_literals;
  struct Case {
    std::string in, json, curl, message;
  } cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain text/ok", R"("plain text/ok")", R"("plain text/ok")", R"("plain text/ok")"},
      {"q\"b\\", R"("q\"b\\")", R"("q\"b\\")", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")", "\"\b\f\"", R"("\u{8}\u{c}")"},
      {"\v", R"("\u000b")", R"("\v")", R"("\u{b}")"},
      {"a\0b"s, R"("a\u0000b")", "\"a\0b\""s, R"("a\u{0}b")"},
      {"\x1b[0m", R"("\u001b[0m")", "\"\x1b[0m\"", R"("\u{1b}[0m")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\"", R"("\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""},
      // Invalid UTF-8: JSON replaces each maximal invalid subpart, the others keep the bytes.
      {"x\xff\xc3", "\"x\xEF\xBF\xBD\xEF\xBF\xBD\"", "\"x\xff\xc3\"", "\"x\xff\xc3\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoted(c.in, QuoteStyle::kJson), "<" + c.json) << c.in;
    EXPECT_EQ(quoted(c.in, QuoteStyle::kCurlConfig), "<" + c.curl) << c.in;
    EXPECT_EQ(quoted(c.in, QuoteStyle::kMessage), "<" + c.message) << c.in;
  }
}

}  // namespace
}  // namespace text_quote_test

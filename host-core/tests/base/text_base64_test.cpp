#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/base64.h"

namespace {

TEST(Base64, CanonicalForms) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF", 2), "+/8="},
      {std::string("\x00\x00\x00", 3), "AAAA"},
      {std::string("\xFF\xFF\xFF", 3), "////"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::base64_encode(c.bytes), c.text);
    auto back = text::base64_decode(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Base64, RefusedForms) {
  struct Case {
    const char* why;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing padding", "Zg", "invalid Base64 length 2"},
      {"short padding", "Zg=", "invalid Base64 length 3"},
      {"missing padding after a full group", "Zm9vYmE", "invalid Base64 length 7"},
      {"extra padding group", "Zm9v====", "invalid Base64 padding at offset 4"},
      {"too much padding", "Z===", "invalid Base64 padding at offset 1"},
      {"padding only", "====", "invalid Base64 padding at offset 0"},
      {"padding inside", "Zm=v", "invalid Base64 padding at offset 2"},
      {"padding in the middle", "Zg==Zg==", "invalid Base64 padding at offset 2"},
      {"unused bits after one byte", "Zh==", "non-canonical Base64: unused bits set at offset 1"},
      {"unused bits after two bytes", "Zm9=", "non-canonical Base64: unused bits set at offset 2"},
      {"trailing newline", "Zm9v\n", "invalid Base64 length 5"},
      {"inner blank", "Zm 9", "invalid Base64 character at offset 2"},
      {"inner line break", "Zm9v\nZm9", "invalid Base64 character at offset 4"},
      {"trailing blank in group", "Zm9 ", "invalid Base64 character at offset 3"},
      {"url-safe alphabet", "-_8=", "invalid Base64 character at offset 0"},
      {"non-ASCII byte", "Zm9\xC3", "invalid Base64 character at offset 3"},
      {"NUL byte", std::string("Zm\0v", 4), "invalid Base64 character at offset 2"},
  };
  for (const auto& c : cases) {
    auto r = text::base64_decode(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message, c.error) << c.why;
  }
}

TEST(Base64, EveryByteValueRoundTripsAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= 6; ++n) {
    const std::string bytes = all.substr(0, 250 + n);
    const std::string enc = text::base64_encode(bytes);
    EXPECT_EQ(enc.size() % 4, 0u);
    auto dec = text::base64_decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, bytes);
  }
}

TEST(Base64, TwentyEightBytesTakeFortyCharacters) {
  EXPECT_EQ(text::base64_encode(std::string(28, '\x7F')).size(), 40u);
}

}  // namespace

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "text/random.h"
#include "text/sha256.h"
#include "text/uuid.h"

namespace {

TEST(Uuid, NewIdsAreLowerCaseVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = text::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(text::is_uuid_v4_text(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, RecognisesOnlyTheCanonicalForm) {
  struct Case {
    std::string s;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"3f2b8c1e-9a4d-4e7f-8b6a-0c1d2e3f4a5b", true},
      {"3f2b8c1e-9a4d-4e7f-bb6a-0c1d2e3f4a5b", true},
      {"3F2B8C1E-9A4D-4E7F-8B6A-0C1D2E3F4A5B", false},  // upper case
      {"3f2b8c1e-9a4d-1e7f-8b6a-0c1d2e3f4a5b", false},  // version 1
      {"3f2b8c1e-9a4d-4e7f-cb6a-0c1d2e3f4a5b", false},  // wrong variant
      {"3f2b8c1e9a4d4e7f8b6a0c1d2e3f4a5b", false},      // no hyphens
      {"3f2b8c1e-9a4d-4e7f-8b6a-0c1d2e3f4a5", false},   // short
      {"3f2b8c1e-9a4d-4e7f-8b6a-0c1d2e3f4a5g", false},  // not hex
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_uuid_v4_text(c.s), c.ok) << c.s;
}

TEST(SecureRandom, FillsTheWholeBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(text::secure_random_bytes(a));
  ASSERT_TRUE(text::secure_random_bytes(b));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
  EXPECT_TRUE(text::secure_random_bytes(std::span<uint8_t>()));
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(text::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(text::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(text::sha256_hex(std::string("\0\xFF", 2)),
            text::hex_lower(text::sha256(std::string("\0\xFF", 2))));
}

TEST(Sha256, IncrementalMatchesOneShotAndRestarts) {
  const std::string data(100000, 'q');
  text::Sha256 h;
  for (size_t i = 0; i < data.size(); i += 7777) h.update(std::string_view(data).substr(i, 7777));
  EXPECT_EQ(h.finish_hex(), text::sha256_hex(data));
  h.update("abc");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const std::array<uint8_t, 4> b = {0x00, 0x0A, 0xAB, 0xFF};
  EXPECT_EQ(text::hex_lower(b), "000aabff");
  EXPECT_EQ(text::hex_lower({}), "");
}

}  // namespace

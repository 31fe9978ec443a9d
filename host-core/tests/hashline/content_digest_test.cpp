#include "tools/hashline/content_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tools::hashline::content_digest;
using tools::hashline::ContentDigester;

// Taken piece by piece, wherever the pieces end (inside a 16-byte block included), the digest
// is the one of the bytes whole; other bytes of the same length, or a prefix, give another.
TEST(ContentDigest, PiecesGiveTheDigestOfTheWhole) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes += "line " + std::to_string(i) + "\n";
  const auto whole = content_digest(bytes);
  ASSERT_TRUE(whole.has_value());
  const std::vector<std::vector<size_t>> cuts = {
      {}, {0}, {1}, {15}, {16}, {17}, {1, 2, 3}, {4096, 4097}, {bytes.size() - 1}, {bytes.size()}};
  for (const auto& at : cuts) {
    ContentDigester d;
    size_t from = 0;
    for (size_t cut : at) {
      d.update(std::string_view(bytes).substr(from, cut - from));
      from = cut;
    }
    d.update(std::string_view(bytes).substr(from));
    EXPECT_EQ(d.finish(), whole) << testing::PrintToString(at);
  }
  std::string other = bytes;
  other[bytes.size() / 2] ^= 1;
  EXPECT_NE(content_digest(other), whole);
  EXPECT_NE(content_digest(std::string_view(bytes).substr(0, bytes.size() - 1)), whole);
  ContentDigester empty;
  EXPECT_EQ(empty.finish(), content_digest(""));
}

}  // namespace

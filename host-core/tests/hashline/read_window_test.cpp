#include "tools/hashline/read_window.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tools::hashline::format_read_window;
using tools::hashline::LineSet;

TEST(HashlineReadWindow, LimitAndMore) {
  struct Case {
    size_t first;
    size_t limit;
    std::string text;
    bool has_more;
    std::vector<uint32_t> seen;
  } cases[] = {
      {0, 2, "[f#ABCD]\n1:a\n2:b", true, {1, 2}},
      {0, 3, "[f#ABCD]\n1:a\n2:b\n3:c", false, {1, 2, 3}},
      {1, 1, "[f#ABCD]\n2:b", true, {2}},
      {2, 10, "[f#ABCD]\n3:c", false, {3}},
      {3, 10, "[f#ABCD]\n", false, {}},  // at the end: nothing, no flags
      {9, 10, "[f#ABCD]\n", false, {}},
      {0, 0, "[f#ABCD]\n", true, {}},  // limit 0 with lines left
  };
  for (const auto& c : cases) {
    const auto w = format_read_window("f", "a\nb\nc\n", "ABCD", c.first, c.limit);
    EXPECT_EQ(w.text, c.text) << c.first << "/" << c.limit;
    EXPECT_EQ(w.has_more, c.has_more) << c.first << "/" << c.limit;
    EXPECT_FALSE(w.budget_exhausted);
    EXPECT_EQ(w.seen.to_vector(), c.seen);
    EXPECT_EQ(w.shown_lines, c.seen.size());
    EXPECT_EQ(w.tag, "ABCD");
  }
  const auto empty = format_read_window("e", "", "B855", 0, 10);
  EXPECT_EQ(empty.text, "[e#B855]\n");
  EXPECT_FALSE(empty.has_more);
}

TEST(HashlineReadWindow, LongLinesAreCutByCharactersAndNotSeen) {
  // 20,000 two-byte characters: cut to 16,384 characters (32,768 bytes), whole characters only.
  std::string long_line;
  for (int i = 0; i < 20000; ++i) long_line += "\xC3\xA9";
  const std::string exact(16384, 'x');
  const auto w =
      format_read_window("p", "short\n" + long_line + "\n" + exact + "\n", "ABCD", 0, 100);
  EXPECT_EQ(w.shown_lines, 3u);
  EXPECT_EQ(w.cut_lines, 1u);
  EXPECT_EQ(w.seen, (LineSet{1, 3}));  // the cut line is not seen; exactly 16,384 is whole
  const std::string expected =
      "[p#ABCD]\n1:short\n2:" + long_line.substr(0, 32768) + "\n3:" + exact;
  EXPECT_EQ(w.text, expected);
  EXPECT_FALSE(w.has_more);
}

TEST(HashlineReadWindow, ByteBudget) {
  // Ten lines of 16,000 characters under a 12-byte header: lines 1 to 8 fit (128,036 bytes);
  // the ninth would bring the text to 144,039.
  std::string text;
  for (int i = 0; i < 10; ++i) text.append(16000, char('a' + i)) += '\n';
  const auto w = format_read_window("p.txt", text, "ABCD", 0, 1000);
  EXPECT_EQ(w.text.size(), 128036u);
  EXPECT_EQ(w.shown_lines, 8u);
  EXPECT_TRUE(w.budget_exhausted);
  EXPECT_TRUE(w.has_more);
  EXPECT_EQ(w.seen, (LineSet{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(w.text.back(), 'h');  // no final LF

  // A window that ends exactly at the budget is allowed: a 9-byte header with LF, eight
  // entries of 16,002 bytes (plus seven LFs) make 128,032; a ninth of 3,040 with its LF fills it.
  std::string fill;
  for (int i = 0; i < 8; ++i) fill.append(16000, 'z') += '\n';
  fill += std::string(3037, 'y') + "\nnext\n";
  const auto exact = format_read_window("p", fill, "ABCD", 0, 100);
  EXPECT_EQ(exact.text.size(), 131072u);
  EXPECT_EQ(exact.shown_lines, 9u);
  EXPECT_TRUE(exact.budget_exhausted);
  EXPECT_TRUE(exact.has_more);
}

}  // namespace

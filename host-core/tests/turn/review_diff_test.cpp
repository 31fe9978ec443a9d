#include "turn/review_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using review::DiffOp;

// Length of a longest common subsequence, by the textbook forward recurrence.
size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(ReviewDiff, RandomListsRebuildBothSidesWithAMinimalDiff) {
  std::mt19937 rng(20261214);
  const std::vector<std::string> alphabet = {"a", "b", "c", "", "d e", "ä"};
  for (int round = 0; round < 400; ++round) {
    auto make = [&] {
      std::vector<std::string_view> lines(rng() % 25);
      for (auto& l : lines) l = alphabet[rng() % alphabet.size()];
      return lines;
    };
    const auto old_lines = make();
    const auto new_lines = make();
    auto ops = review::diff_ops(old_lines, new_lines);
    ASSERT_TRUE(ops);
    std::vector<std::string_view> old_back, new_back;
    size_t kept = 0;
    for (const DiffOp& op : *ops) {
      if (op.kind != DiffOp::Kind::kInserted) old_back.push_back(op.text);
      if (op.kind != DiffOp::Kind::kDeleted) new_back.push_back(op.text);
      if (op.kind == DiffOp::Kind::kKept) ++kept;
    }
    ASSERT_EQ(old_back, old_lines) << "round " << round;
    ASSERT_EQ(new_back, new_lines) << "round " << round;
    ASSERT_EQ(kept, lcs_length(old_lines, new_lines)) << "round " << round;
  }
}

TEST(ReviewDiff, DeletionComesFirstOnATie) {
  auto ops = review::diff_ops({"a"}, {"b"});
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<DiffOp>{{DiffOp::Kind::kDeleted, "a"},
                                       {DiffOp::Kind::kInserted, "b"}}));
}

TEST(ReviewDiff, TableOverTheCellCapIsRefused) {
  // 1413 x 1414 = 1,997,982 cells fits; 1414 x 1415 does not.
  std::vector<std::string_view> a(1412, "x"), b(1413, "y");
  EXPECT_TRUE(review::diff_ops(a, b));
  a.push_back("x");
  b.push_back("y");
  EXPECT_FALSE(review::diff_ops(a, b));
}

TEST(ReviewDiff, SplitLines) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(review::split_lines(""), V{});
  EXPECT_EQ(review::split_lines("a\r\nb"), (V{"a", "b"}));
  EXPECT_EQ(review::split_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(review::split_lines("a\rb\r\n"), (V{"a\rb"}));
}

std::vector<std::string> headers(const std::vector<std::string>& old_text,
                                 const std::vector<std::string>& new_text) {
  std::vector<std::string_view> a(old_text.begin(), old_text.end());
  std::vector<std::string_view> b(new_text.begin(), new_text.end());
  auto ops = review::diff_ops(a, b);
  std::vector<std::string> out;
  for (const auto& h : review::make_hunks(*ops)) out.push_back(h.header);
  return out;
}

TEST(ReviewDiff, HunkHeadersAndMerging) {
  using V = std::vector<std::string>;
  auto numbered = [](int n) {
    V v;
    for (int i = 1; i <= n; ++i) v.push_back(std::to_string(i));
    return v;
  };
  // Lines 1 and 8 changed: six kept lines between them share one hunk.
  V six = numbered(10);
  six[0] = "x";
  six[7] = "y";
  EXPECT_EQ(headers(numbered(10), six), (V{"@@ -1,10 +1,10 @@"}));
  // Lines 1 and 9 changed: seven kept lines between them make two hunks.
  V seven = numbered(12);
  seven[0] = "x";
  seven[8] = "y";
  EXPECT_EQ(headers(numbered(12), seven), (V{"@@ -1,4 +1,4 @@", "@@ -6,7 +6,7 @@"}));
  EXPECT_EQ(headers({}, {"one"}), (V{"@@ -1,0 +1,1 @@"}));
  EXPECT_EQ(headers({"one"}, {}), (V{"@@ -1,1 +1,0 @@"}));
  EXPECT_EQ(headers({"a", "b"}, {"a", "b"}), V{});
  auto ops = review::diff_ops(std::vector<std::string_view>{"k", "old"},
                              std::vector<std::string_view>{"k", "new"});
  auto hunks = review::make_hunks(*ops);
  ASSERT_EQ(hunks.size(), 1u);
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& l : hunks[0].lines) lines.emplace_back(l.type, l.text);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                       {"context", "k"}, {"del", "old"}, {"add", "new"}}));
}

}  // namespace

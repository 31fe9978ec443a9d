#include "tools/hashline/line_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>

namespace {

using tools::hashline::LineSet;

TEST(HashlineLineSet, RunsJoinAndSplit) {
  LineSet s;
  s.insert_range(5, 7);
  s.insert(1);
  s.insert(9);
  s.insert(8);  // joins 5..7 and 9
  EXPECT_EQ(s.runs(), (std::vector<LineSet::Run>{{1, 1}, {5, 9}}));
  s.insert_range(2, 4);  // joins everything
  EXPECT_EQ(s.runs(), (std::vector<LineSet::Run>{{1, 9}}));
  EXPECT_EQ(s.size(), 9u);
  s.insert_range(0, UINT32_MAX);
  EXPECT_EQ(s.size(), 4294967296ull);

  LineSet a{1, 2, 3, 10, 11, 20};
  LineSet b{2, 11, 12, 30};
  EXPECT_EQ(a.minus(b).to_vector(), (std::vector<uint32_t>{1, 3, 10, 20}));
  EXPECT_EQ(a.first_in(4, 10), 10u);
  EXPECT_EQ(a.first_in(12, 19), std::nullopt);
  EXPECT_EQ(a.first_in(0, 100), 1u);
  LineSet markers{0, UINT32_MAX};
  LineSet with{0, 4, UINT32_MAX};
  EXPECT_EQ(with.minus(markers).to_vector(), (std::vector<uint32_t>{4}));
}

// Random operations agree with std::set.
TEST(HashlineLineSet, MatchesStdSet) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    LineSet a, b;
    std::set<uint32_t> sa, sb;
    for (int k = 0; k < 20; ++k) {
      const uint32_t lo = rng() % 60, hi = lo + rng() % 5;
      LineSet& set = k % 2 ? a : b;
      std::set<uint32_t>& ref = k % 2 ? sa : sb;
      set.insert_range(lo, hi);
      for (uint32_t v = lo; v <= hi; ++v) ref.insert(v);
    }
    EXPECT_EQ(a.to_vector(), std::vector<uint32_t>(sa.begin(), sa.end()));
    std::vector<uint32_t> diff;
    std::set_difference(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(diff));
    EXPECT_EQ(a.minus(b).to_vector(), diff);
    LineSet u = a;
    u.merge(b);
    std::set<uint32_t> su = sa;
    su.insert(sb.begin(), sb.end());
    EXPECT_EQ(u.to_vector(), std::vector<uint32_t>(su.begin(), su.end()));
    for (uint32_t v = 0; v < 70; ++v) EXPECT_EQ(a.contains(v), sa.contains(v));
  }
}

}  // namespace

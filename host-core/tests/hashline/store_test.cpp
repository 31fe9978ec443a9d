#include "tools/hashline/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using tools::hashline::LineSet;
using tools::hashline::store::canonical_key;
using tools::hashline::store::HashlineContext;
using tools::hashline::store::HashlineStore;
using tools::hashline::store::record_read;
using tools::hashline::store::record_write;
namespace tag = tools::hashline::tag;

constexpr size_t kTwoMiB = 2097152;

class HashlineStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<HashlineStore> store = HashlineStore::create();
};

TEST_F(HashlineStoreTest, SameVersionTwiceMergesSeen) {
  EXPECT_EQ(store->record("s", "/f", "a\nb\n", "AAAA", LineSet{1}), "AAAA");
  store->record("s", "/f", "a\nb\n", "AAAA", LineSet{2});
  store->record("s", "/f", "a\nb\n", "AAAA", std::nullopt);  // no set: left as it is
  auto snap = store->lookup_tag("s", "/f", "AAAA");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->seen, (LineSet{1, 2}));
  EXPECT_EQ(snap->text, "a\nb\n");
  // One snapshot only: three more versions leave it as the oldest of four.
  for (int i = 0; i < 3; ++i) store->record("s", "/f", std::to_string(i), "BBBB", std::nullopt);
  EXPECT_TRUE(store->latest_matching_text("s", "/f", "a\nb\n"));
}

TEST_F(HashlineStoreTest, UnknownSeenTakesTheGivenSet) {
  store->record("s", "/f", "x", "AAAA", std::nullopt);
  EXPECT_FALSE(store->lookup_tag("s", "/f", "AAAA")->seen);
  store->record("s", "/f", "x", "AAAA", LineSet{});
  ASSERT_TRUE(store->lookup_tag("s", "/f", "AAAA")->seen);
  EXPECT_TRUE(store->lookup_tag("s", "/f", "AAAA")->seen->empty());
}

TEST_F(HashlineStoreTest, SharedTagKeepsBothVersionsNewestFirst) {
  store->record("s", "/f", "one", "CAFE", LineSet{1});
  store->record("s", "/f", "two", "CAFE", LineSet{2});
  EXPECT_EQ(store->lookup_tag("s", "/f", "CAFE")->text, "two");
  EXPECT_EQ(store->latest_matching_text("s", "/f", "one")->seen, (LineSet{1}));
  // Case of the tag does not matter for lookups; length does.
  EXPECT_TRUE(store->lookup_tag("s", "/f", "cafe"));
  EXPECT_FALSE(store->lookup_tag("s", "/f", "CAF"));
  EXPECT_FALSE(store->lookup_tag("s", "/g", "CAFE"));
  EXPECT_FALSE(store->lookup_tag("t", "/f", "CAFE"));
}

TEST_F(HashlineStoreTest, FourVersionsPerPath) {
  for (int i = 0; i < 5; ++i) {
    store->record("s", "/f", "v" + std::to_string(i), "000" + std::to_string(i), std::nullopt);
  }
  EXPECT_FALSE(store->lookup_tag("s", "/f", "0000"));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(store->lookup_tag("s", "/f", "000" + std::to_string(i)));
}

TEST_F(HashlineStoreTest, SixtyFourPathsLeastRecentlyRecordedGoesFirst) {
  for (int i = 0; i < 64; ++i) store->record("s", "/p" + std::to_string(i), "t", "AAAA", {});
  store->record("s", "/p0", "t", "AAAA", {});  // /p0 becomes the most recent again
  store->record("s", "/p64", "t", "AAAA", {});
  EXPECT_TRUE(store->lookup_tag("s", "/p0", "AAAA"));
  EXPECT_FALSE(store->lookup_tag("s", "/p1", "AAAA"));
  EXPECT_TRUE(store->lookup_tag("s", "/p2", "AAAA"));
  EXPECT_TRUE(store->lookup_tag("s", "/p64", "AAAA"));
  // Other sessions are not limited by this one.
  store->record("t", "/p1", "t", "AAAA", {});
  EXPECT_TRUE(store->lookup_tag("t", "/p1", "AAAA"));
}

TEST_F(HashlineStoreTest, EightMiBOfKeptText) {
  // Four kept versions of 2 MiB of one path: exactly 8 MiB, nothing evicted.
  for (char c : std::string("abcd")) {
    store->record("s", "/big", std::string(kTwoMiB, c), std::string(4, c), std::nullopt);
  }
  for (char c : std::string("abcd")) EXPECT_TRUE(store->lookup_tag("s", "/big", std::string(4, c)));
  // One more byte of kept text in the session evicts the least recently recorded path.
  store->record("s", "/small", "x", "1111", std::nullopt);
  EXPECT_FALSE(store->lookup_tag("s", "/big", "aaaa"));
  EXPECT_FALSE(store->lookup_tag("s", "/big", "dddd"));
  EXPECT_TRUE(store->lookup_tag("s", "/small", "1111"));

  // Paths go one by one, oldest first, until the session is back at or under 8 MiB.
  store->drop_all();
  for (int i = 0; i < 4; ++i) {
    store->record("s", "/f" + std::to_string(i), std::string(kTwoMiB, 'x'), "AAAA", {});
  }
  store->record("s", "/f4", std::string(kTwoMiB / 2, 'y'), "BBBB", {});
  EXPECT_FALSE(store->lookup_tag("s", "/f0", "AAAA"));
  EXPECT_TRUE(store->lookup_tag("s", "/f1", "AAAA"));
  EXPECT_TRUE(store->lookup_tag("s", "/f4", "BBBB"));
  // Invalidating gives the bytes back: a further 2 MiB then fits without eviction.
  store->invalidate_path("s", "/f1");
  store->record("s", "/f5", std::string(kTwoMiB, 'z'), "CCCC", {});
  EXPECT_TRUE(store->lookup_tag("s", "/f2", "AAAA"));
  EXPECT_TRUE(store->lookup_tag("s", "/f5", "CCCC"));
}

TEST_F(HashlineStoreTest, TextOverTwoMiBIsNotKept) {
  const std::string big(kTwoMiB + 1, 'q');
  store->record("s", "/f", "small", "0001", std::nullopt);
  store->record("s", "/f", big, "BEEF", LineSet{1});
  auto snap = store->lookup_tag("s", "/f", "BEEF");
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->text_kept);
  EXPECT_TRUE(snap->text.empty());
  EXPECT_FALSE(store->latest_matching_text("s", "/f", big));
  // Recording it again is a new snapshot each time: three more push "small" out.
  for (int i = 0; i < 3; ++i) store->record("s", "/f", big, "BEEF", std::nullopt);
  EXPECT_FALSE(store->lookup_tag("s", "/f", "0001"));
  // Unkept texts count no bytes: eight paths of them stay.
  for (int i = 0; i < 8; ++i) store->record("s", "/u" + std::to_string(i), big, "BEEF", {});
  EXPECT_TRUE(store->lookup_tag("s", "/u0", "BEEF"));
  EXPECT_TRUE(store->lookup_tag("s", "/f", "BEEF"));
}

TEST_F(HashlineStoreTest, LookupsNeverCreateSessions) {
  EXPECT_FALSE(store->lookup_tag("s", "/f", "AAAA"));
  EXPECT_FALSE(store->latest_matching_text("s", "/f", ""));
  EXPECT_FALSE(store->get_register("s", "r"));
  store->merge_seen_lines("s", "/f", "", LineSet{1});
  store->invalidate_path("s", "/f");
  store->drop_session("s");
  EXPECT_EQ(store->session_count(), 0u);
  store->put_register("s", "r", {"x"});
  EXPECT_EQ(store->session_count(), 1u);
}

TEST_F(HashlineStoreTest, MergeSeenLines) {
  store->record("s", "/f", "a\nb\nc\n", "AAAA", LineSet{1});
  store->record("s", "/f", "other", "BBBB", std::nullopt);
  store->merge_seen_lines("s", "/f", "a\nb\nc\n", LineSet{3});
  EXPECT_EQ(store->latest_matching_text("s", "/f", "a\nb\nc\n")->seen, (LineSet{1, 3}));
  store->merge_seen_lines("s", "/f", "other", LineSet{2});
  EXPECT_EQ(store->latest_matching_text("s", "/f", "other")->seen, (LineSet{2}));
  store->merge_seen_lines("s", "/f", "unknown text", LineSet{9});  // no such version: nothing
  EXPECT_FALSE(store->latest_matching_text("s", "/f", "unknown text"));
}

TEST_F(HashlineStoreTest, InvalidatePathKeepsRegistersAndOtherPaths) {
  store->record("s", "/f", "x", "AAAA", {});
  store->record("s", "/g", "y", "BBBB", {});
  store->put_register("s", "r", {"l"});
  store->invalidate_path("s", "/f");
  EXPECT_FALSE(store->lookup_tag("s", "/f", "AAAA"));
  EXPECT_TRUE(store->lookup_tag("s", "/g", "BBBB"));
  EXPECT_EQ(store->get_register("s", "r"), (std::vector<std::string>{"l"}));
}

TEST_F(HashlineStoreTest, SixteenRegisters) {
  for (int i = 0; i < 16; ++i) store->put_register("s", "r" + std::to_string(i), {"v"});
  EXPECT_TRUE(store->get_register("s", "r0"));  // reading does not protect it
  store->put_register("s", "r16", {"v"});
  EXPECT_FALSE(store->get_register("s", "r0"));
  // Writing an existing name moves it to the recent end and replaces its lines.
  store->put_register("s", "r1", {"new", "lines"});
  store->put_register("s", "r17", {"v"});
  EXPECT_EQ(store->get_register("s", "r1"), (std::vector<std::string>{"new", "lines"}));
  EXPECT_FALSE(store->get_register("s", "r2"));
  EXPECT_TRUE(store->get_register("s", "r3"));
  // Names are exact.
  EXPECT_FALSE(store->get_register("s", "R3"));
}

TEST_F(HashlineStoreTest, DropSessionAndDropAll) {
  store->record("s", "/f", "x", "AAAA", {});
  store->record("t", "/f", "x", "AAAA", {});
  store->put_register("t", "r", {"l"});
  store->drop_session("s");
  EXPECT_FALSE(store->lookup_tag("s", "/f", "AAAA"));
  EXPECT_TRUE(store->lookup_tag("t", "/f", "AAAA"));
  store->drop_all();
  EXPECT_FALSE(store->lookup_tag("t", "/f", "AAAA"));
  EXPECT_FALSE(store->get_register("t", "r"));
  EXPECT_EQ(store->session_count(), 0u);
}

TEST_F(HashlineStoreTest, RecordReadAndWrite) {
  const HashlineContext ctx{"s", store};
  record_read(std::nullopt, "/f", tag::normalize_file("a\n"), "AAAA", LineSet{1});
  EXPECT_EQ(store->session_count(), 0u);
  record_read(ctx, "/f", tag::normalize_file("a\nb\n"), "AAAA", LineSet{2});
  EXPECT_EQ(store->lookup_tag("s", "/f", "AAAA")->seen, (LineSet{2}));

  record_write(ctx, "/w", tag::normalize_file("a\nb\nc"), "BBBB");
  EXPECT_EQ(store->lookup_tag("s", "/w", "BBBB")->seen, (LineSet{1, 2, 3}));
  record_write(ctx, "/e", tag::normalize_file(""), "B855");
  auto empty = store->lookup_tag("s", "/e", "B855");
  ASSERT_TRUE(empty && empty->seen);
  EXPECT_TRUE(empty->seen->empty());
}

TEST_F(HashlineStoreTest, UnusableStoreAnswersAsEmpty) {
  store->record("s", "/f", "x", "AAAA", {});
  store->put_register("s", "r", {"l"});
  store->fail_next_operation_for_testing();
  EXPECT_EQ(store->record("s", "/g", "y", "BBBB", {}), "BBBB");  // fails inside the lock
  EXPECT_FALSE(store->usable());
  EXPECT_EQ(store->record("s", "/g", "y", "BBBB", {}), "BBBB");
  EXPECT_FALSE(store->lookup_tag("s", "/f", "AAAA"));
  EXPECT_FALSE(store->lookup_tag("s", "/g", "BBBB"));
  EXPECT_FALSE(store->latest_matching_text("s", "/f", "x"));
  EXPECT_FALSE(store->get_register("s", "r"));
  store->put_register("s", "r2", {"l"});
  EXPECT_FALSE(store->get_register("s", "r2"));
  store->drop_all();
  EXPECT_FALSE(store->usable());  // for good
  EXPECT_EQ(store->session_count(), 0u);
}

TEST(HashlineCanonicalKey, ReplacesInvalidBytesAndBackslashes) {
  EXPECT_EQ(canonical_key("/w/src/a.rs"), "/w/src/a.rs");
  EXPECT_EQ(canonical_key("/w/a\\b\\c.txt"), "/w/a/b/c.txt");
  EXPECT_EQ(canonical_key(std::string("/w/x\xFFy")), "/w/x\xEF\xBF\xBDy");
  EXPECT_EQ(canonical_key("/w/./A/../b"), "/w/./A/../b");  // nothing else is normalised
}

// Many threads record, look up, merge and use registers at once; run under TSan to check the
// locking, and here for the store's own consistency.
TEST(HashlineStoreThreads, ConcurrentUse) {
  auto store = HashlineStore::create();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "s" + std::to_string(t % 3);
      for (int i = 0; i < kRounds; ++i) {
        const std::string key = "/f" + std::to_string(i % 70);
        const std::string text = "text " + std::to_string(i % 5);
        const std::string tag = "000" + std::to_string(i % 5);
        store->record(session, key, text, tag, LineSet{static_cast<uint32_t>(i % 9 + 1)});
        if (store->lookup_tag(session, key, tag)) found.fetch_add(1);
        store->merge_seen_lines(session, key, text, LineSet{7});
        store->put_register(session, "r" + std::to_string(i % 20), {text});
        store->get_register(session, "r" + std::to_string((i + 1) % 20));
        if (i % 500 == 0) store->invalidate_path(session, key);
        if (i % 777 == 0) store->drop_session("s" + std::to_string((t + 1) % 3));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(store->usable());
  EXPECT_GT(found.load(), 0);
  EXPECT_LE(store->session_count(), 3u);
}

}  // namespace

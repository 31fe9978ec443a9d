// The tag cache of the file tools: a file changed within one timestamp tick, keeping its size,
// never gets its old tag back; cached reads and edits answer exactly what hashing answers; the
// cache keeps only settled, unchanged files, within its bounds.
#include "tools/hashline/tag_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/wait.h"
#include "fixture.h"
#include "tools/hashline/read_window.h"
#include "tools/hashline/tag.h"
#include "tools/read_indexed.h"

namespace file_tools_test {
namespace {

using tools::hashline::TagCache;
using tools::hashline::TextFacts;
namespace tag = tools::hashline::tag;
using namespace std::chrono_literals;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Overwrites the file's bytes where it stands (same inode, no truncation).
void overwrite_in_place(const fs::path& p, const std::string& bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Lines of varied length, every one distinct.
std::string numbered_lines(size_t count, size_t width) {
  std::string out;
  for (size_t i = 1; i <= count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.append((i * 7) % width, static_cast<char>('a' + i % 26));
    out += line + "\n";
  }
  return out;
}

// Two texts of one size that differ in one byte.
struct TwoVersions {
  std::string a, b;
};
TwoVersions two_versions() {
  TwoVersions v;
  v.a = numbered_lines(3000, 60);  // over the cache's smallest file
  v.b = v.a;
  v.b[v.b.size() / 2] = v.b[v.b.size() / 2] == 'Q' ? 'R' : 'Q';
  return v;
}

// Writes version a, reads it, then overwrites it with version b and runs `after_change`, for
// 200 rounds. Answers how many rounds left the two versions with the same device, inode, size
// and both times (a change within one tick). A kernel that stamps a change made after a stat
// with a fine timestamp never repeats them; older ones do within one tick.
int change_within_one_tick(Workspace& w, const TwoVersions& v,
                           const std::function<void(const json& first_read, bool same)>& after) {
  int same_rounds = 0;
  for (int round = 0; round < 200; ++round) {
    w.put("f.txt", v.a);
    const struct stat s1 = stat_of(w / "f.txt");
    auto first = w.read({{"path", "f.txt"}});
    if (!first.has_value()) {
      ADD_FAILURE() << outcome(first);
      return same_rounds;
    }
    overwrite_in_place(w / "f.txt", v.b);
    const bool same = tools::hashline::same_identity(s1, stat_of(w / "f.txt"));
    if (same) ++same_rounds;
    after(*first, same);
    if (::testing::Test::HasFailure()) break;
  }
  return same_rounds;
}

TEST(TagCache, AChangeWithinOneTickKeepingTheSizeShowsTheFreshTag) {
  const TwoVersions v = two_versions();
  const std::string tag_a = tag::tag_of_lf_text(v.a);
  const std::string tag_b = tag::tag_of_lf_text(v.b);
  ASSERT_NE(tag_a, tag_b);

  Workspace w;  // the cache as the host runs it
  change_within_one_tick(w, v, [&](const json& first, bool) {
    EXPECT_EQ(first["tag"], tag_a);
    // Edit with the tag of the version read: the file changed since, so the tag is stale.
    auto edit = w.edit({{"path", "f.txt"}, {"tag", tag_a}, {"ops", "PUT 1.=1:\n+changed\n"}});
    ASSERT_FALSE(edit.has_value());
    EXPECT_EQ(edit.error().code, "EDIT_TAG_MISMATCH");
    EXPECT_EQ(edit.error().extra["liveTag"], tag_b);
    auto again = w.read({{"path", "f.txt"}});
    ASSERT_TRUE(again.has_value()) << outcome(again);
    EXPECT_EQ((*again)["tag"], tag_b);
    EXPECT_EQ(w.get("f.txt"), v.b);
  });

  // The same steps with no settle window: where the changed file kept its identity, only the
  // window keeps the old tag from being served.
  Workspace unsafe;
  unsafe.store().tag_cache().set_settle_for_testing(0ns);
  const int same = change_within_one_tick(unsafe, v, [&](const json&, bool same_identity) {
    if (!same_identity || unsafe.store().tag_cache().size() == 0) return;
    auto again = unsafe.read({{"path", "f.txt"}});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)["tag"], tag_a);
  });
  // A kernel that stamps a change after a stat finely never repeats the identity; the fresh
  // tag above is then the whole check.
  RecordProperty("rounds_with_repeated_identity", same);
}

// A read through a fresh store (the file hashed) and through a store that knows the file must
// answer the same, and record the same seen lines.
void expect_cached_reads_equal(Workspace& w, const std::string& rel,
                               const std::vector<std::pair<json, json>>& windows) {
  for (const auto& [offset, limit] : windows) {
    // Primed by a read past the end, which shows (and records as seen) no line.
    auto cached_store = tools::hashline::store::HashlineStore::create();
    cached_store->tag_cache().set_settle_for_testing(0ns);
    const std::optional<tools::hashline::store::HashlineContext> cached =
        tools::hashline::store::HashlineContext{"s", cached_store};
    auto prime = tools::tool_read(w.root(), std::nullopt,
                                  {{"path", rel}, {"offset", 1u << 30}}, false, cached);
    ASSERT_TRUE(prime.has_value()) << outcome(prime);
    ASSERT_EQ(cached_store->tag_cache().size(), 1u) << rel << ": the cache did not keep the file";
    json args = {{"path", rel}, {"offset", offset}, {"limit", limit}};
    auto fresh_store = tools::hashline::store::HashlineStore::create();
    const std::optional<tools::hashline::store::HashlineContext> fresh =
        tools::hashline::store::HashlineContext{"s", fresh_store};
    auto hashed = tools::tool_read(w.root(), std::nullopt, args, false, fresh);
    auto known = tools::tool_read(w.root(), std::nullopt, args, false, cached);
    ASSERT_TRUE(hashed.has_value()) << outcome(hashed);
    ASSERT_TRUE(known.has_value()) << outcome(known);
    EXPECT_EQ(*known, *hashed) << rel << " " << args.dump();
    const std::string key = tools::hashline::store::canonical_key(w / rel);
    const std::string t = (*hashed)["tag"];
    auto a = fresh_store->lookup_tag("s", key, t);
    auto b = cached_store->lookup_tag("s", key, t);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->seen && b->seen);
    EXPECT_EQ(a->seen->to_vector(), b->seen->to_vector()) << rel << " " << args.dump();
  }
}

TEST(TagCache, CachedReadsAnswerWhatHashingAnswers) {
  Workspace w;
  // Over the store's largest kept text, so only the window is read: ordinary lines, lines cut
  // at the character limit, and one line longer than the first positioned read.
  std::string big = numbered_lines(40000, 80);
  big += std::string(20000, 'x') + "\n" + std::string(700000, 'y') + "\n";
  big += numbered_lines(3000, 40);
  big += "no final LF";
  ASSERT_GT(big.size(), tools::hashline::store::kMaxKeptTextBytes);
  w.put("big.txt", big);
  const size_t total = tag::count_lines(big);
  expect_cached_reads_equal(w, "big.txt",
                            {{0, 2000},
                             {1023, 5},
                             {1024, 1},
                             {2047, 4000},
                             {39990, 20},
                             {40000, 3},
                             {40001, 2},
                             {total - 1, 10},
                             {total, 5},
                             {total + 100, 1},
                             {500, 0},
                             {-3, 7}});

  // Kept whole by the store, with the usual and the awkward ends.
  w.put("small.txt", numbered_lines(2500, 70));
  expect_cached_reads_equal(w, "small.txt", {{0, 2000}, {2490, 100}, {2500, 1}, {7, 3}});
  std::string crlf = numbered_lines(2500, 70);
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, "\r");
  }
  w.put("crlf.txt", "\xEF\xBB\xBF" + crlf);
  expect_cached_reads_equal(w, "crlf.txt", {{0, 2000}, {2400, 200}});
}

TEST(TagCache, IndexedWindowEqualsTheWholeTextWindow) {
  test_files::TempDir tmp{"velt-read-indexed"};
  std::string text = numbered_lines(5000, 50);
  text += std::string(300000, 'z') + "\n" + numbered_lines(3000, 30000);
  const fs::path p = tmp.path() / "t.txt";
  test_files::write(p, text);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  tools::hashline::LineIndex index = tools::hashline::index_lines(text);
  ASSERT_EQ(index.total_lines, tag::count_lines(text));
  const TextFacts facts{tag::tag_of_lf_text(text), index.total_lines, true, index.line_starts,
                        nullptr};
  for (size_t offset : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{4999},
                        size_t{5000}, size_t{5001}, size_t{7000}, index.total_lines - 1,
                        index.total_lines, index.total_lines + 1}) {
    for (size_t limit : {size_t{0}, size_t{1}, size_t{2000}, size_t{4000}}) {
      auto w = tools::read_indexed_window(fd, text.size(), facts, "t.txt", offset, limit);
      ASSERT_TRUE(w.has_value()) << w.error();
      const auto expected = tools::hashline::format_read_window("t.txt", text, facts.tag, offset,
                                                                limit);
      EXPECT_EQ(w->text, expected.text) << offset << "/" << limit;
      EXPECT_EQ(w->shown_lines, expected.shown_lines) << offset << "/" << limit;
      EXPECT_EQ(w->cut_lines, expected.cut_lines) << offset << "/" << limit;
      EXPECT_EQ(w->seen.to_vector(), expected.seen.to_vector()) << offset << "/" << limit;
      EXPECT_EQ(w->budget_exhausted, expected.budget_exhausted) << offset << "/" << limit;
      EXPECT_EQ(w->has_more, expected.has_more) << offset << "/" << limit;
    }
  }
  ::close(fd);
}

TEST(TagCache, EditsThroughCachedTagsAnswerWhatHashingAnswers) {
  Workspace w;
  w.store().tag_cache().set_settle_for_testing(0ns);
  std::string text = numbered_lines(3000, 60);
  w.put("e.txt", text);
  auto read = w.read({{"path", "e.txt"}, {"offset", 0}, {"limit", 4000}});
  ASSERT_TRUE(read.has_value()) << outcome(read);
  ASSERT_EQ(w.store().tag_cache().size(), 1u);
  // Ops form with the cached tag.
  auto e1 = w.edit({{"path", "e.txt"}, {"tag", (*read)["tag"]}, {"ops", "PUT 10.=10:\n+ten\n"}});
  ASSERT_TRUE(e1.has_value()) << outcome(e1);
  std::string expected = text;
  const size_t l10 = expected.find("line 10 ");
  expected.replace(l10, expected.find('\n', l10) - l10, "ten");
  EXPECT_EQ(w.get("e.txt"), expected);
  EXPECT_EQ((*e1)["tag"], tag::tag_of_lf_text(expected));
  // Replacement form on a file the cache knows (read again after the edit).
  auto reread = w.read({{"path", "e.txt"}, {"offset", 0}, {"limit", 4000}});
  ASSERT_TRUE(reread.has_value());
  auto e2 = w.edit({{"path", "e.txt"}, {"old_string", "ten\n"}, {"new_string", "TEN\nmore\n"}});
  ASSERT_TRUE(e2.has_value()) << outcome(e2);
  expected.replace(expected.find("ten\n"), 4, "TEN\nmore\n");
  EXPECT_EQ(w.get("e.txt"), expected);
  EXPECT_EQ((*e2)["tag"], tag::tag_of_lf_text(expected));
}

TEST(TagCache, KeepsOnlySettledUnchangedFilesWithinItsBounds) {
  test_files::TempDir tmp{"velt-tag-cache"};
  auto file = [&](const std::string& name, size_t bytes) {
    const fs::path p = tmp.path() / name;
    test_files::write(p, std::string(bytes, 'a'));
    return p;
  };
  auto offer = [](TagCache& cache, const fs::path& p, TextFacts facts,
                  tools::hashline::Moment looked = tools::hashline::Moment::now()) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    cache.offer(fd, st, st, looked, std::move(facts));
    ::close(fd);
  };
  const TextFacts facts{"ABCD", 1, true, {0}, nullptr};
  const fs::path p1 = file("1", 70000), p2 = file("2", 70000), p3 = file("3", 70000);
  const fs::path small = file("small", 100);

  {  // As the host runs it: a file just written has not settled.
    TagCache cache;
    offer(cache, p1, facts);
    EXPECT_EQ(cache.size(), 0u);
  }
  TagCache cache(TagCache::Limits{.max_entries = 2, .settle = 0ns});
  offer(cache, p1, facts);
  if (cache.size() == 0) GTEST_SKIP() << "the temporary folder's file system is not trusted";
  offer(cache, small, facts);  // below the smallest size worth keeping
  EXPECT_EQ(cache.size(), 1u);
  offer(cache, p2, facts);
  ASSERT_TRUE(cache.find(stat_of(p1)).has_value());  // p1 is now the most recently used
  offer(cache, p3, facts);                           // evicts p2
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.find(stat_of(p1)).has_value());
  EXPECT_FALSE(cache.find(stat_of(p2)).has_value());
  EXPECT_TRUE(cache.find(stat_of(p3)).has_value());

  // A changed identity misses, and an offer whose two looks differ drops the entry.
  struct stat grown = stat_of(p1);
  grown.st_size += 1;
  EXPECT_FALSE(cache.find(grown).has_value());
  {
    const int fd = ::open(p1.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    struct stat after = before;
    after.st_ctim.tv_nsec = (after.st_ctim.tv_nsec + 1) % 1000000000;
    cache.offer(fd, before, after, tools::hashline::Moment::now(), facts);
    ::close(fd);
  }
  EXPECT_FALSE(cache.find(stat_of(p1)).has_value());

  // The byte bound: an entry larger than the whole cache is not kept.
  TagCache tiny(TagCache::Limits{.max_bytes = 4096, .settle = 0ns});
  TextFacts wide = facts;
  wide.line_starts.assign(10000, 0);
  offer(tiny, p1, wide);
  EXPECT_EQ(tiny.size(), 0u);
  offer(tiny, p1, facts);
  EXPECT_EQ(tiny.size(), 1u);
}

}  // namespace
}  // namespace file_tools_test

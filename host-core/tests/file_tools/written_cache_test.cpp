// What Write and Edit teach the tag cache about the files they write: entries checked by the
// digest of the bytes, never by the file's identity alone, so a change that keeps the identity
// (made within one timestamp tick, keeping the size) is never answered with the old tag; and
// edits through such entries answer exactly what hashing answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "tools/hashline/content_digest.h"
#include "tools/hashline/tag.h"
#include "tools/hashline/tag_cache.h"

namespace file_tools_test {
namespace written_cache_test {

using tools::hashline::TagCache;
using tools::hashline::TextFacts;
namespace tag = tools::hashline::tag;

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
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

std::string with_crlf(std::string text) {
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
    text.insert(at, "\r");
  }
  return text;
}

// The facts reading `bytes` whole gives, worked out the plain way.
TextFacts facts_of(const std::string& bytes) {
  bool plain = false;
  const tag::NormalizedFile n = tag::normalize_owned_bytes(std::string(bytes), plain);
  tools::hashline::LineIndex index = tools::hashline::index_lines(n.text);
  TextFacts f{tag::tag_of_lf_text(n.text), index.total_lines, plain, {}, nullptr};
  if (plain) f.line_starts = std::move(index.line_starts);
  return f;
}

// The entry the cache holds for the file as it is now, if its bytes match what was written.
std::optional<TextFacts> written_entry(Workspace& w, const std::string& rel) {
  const std::string bytes = w.get(rel);
  return w.store().tag_cache().find_written(stat_of(w / rel), bytes);
}

void expect_same_facts(const TextFacts& got, const TextFacts& want, const std::string& what) {
  EXPECT_EQ(got.tag, want.tag) << what;
  EXPECT_EQ(got.total_lines, want.total_lines) << what;
  EXPECT_EQ(got.plain, want.plain) << what;
  EXPECT_EQ(got.line_starts, want.line_starts) << what;
}

TEST(WrittenCache, AnEntryIsTrustedOnlyForTheBytesWritten) {
  test_files::TempDir tmp{"velt-written-cache"};
  const fs::path p = tmp.path() / "f.txt";
  const std::string a = numbered_lines(3000, 60);
  std::string b = a;  // same size, one byte apart
  b[b.size() / 2] = b[b.size() / 2] == 'Q' ? 'R' : 'Q';
  test_files::write(p, a);
  const struct stat st = stat_of(p);
  auto digest = tools::hashline::content_digest(a);
  ASSERT_TRUE(digest.has_value());
  ASSERT_NE(digest, tools::hashline::content_digest(b));

  TagCache cache;  // as the host runs it
  cache.record_written(st, *digest, facts_of(a));
  EXPECT_EQ(cache.size(), 1u);
  // Never answered on identity alone, however unchanged the file looks.
  EXPECT_FALSE(cache.find(st).has_value());
  auto hit = cache.find_written(st, a);
  ASSERT_TRUE(hit.has_value());
  expect_same_facts(*hit, facts_of(a), "same bytes");
  // The same identity with other bytes: what a change within one timestamp tick, keeping the
  // size, looks like to every stat. The digest tells them apart.
  EXPECT_FALSE(cache.find_written(st, b).has_value());
  EXPECT_FALSE(cache.find_written(st, a.substr(1)).has_value());
  EXPECT_FALSE(cache.find_written(st, a + "x").has_value());
  struct stat other = st;
  other.st_ino += 1;
  EXPECT_FALSE(cache.find_written(other, a).has_value());

  // A read that may not keep its facts (the file has not settled) leaves the written entry.
  {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    cache.offer(fd, st, st, tools::hashline::Moment::now(), facts_of(a));
    ::close(fd);
  }
  EXPECT_TRUE(cache.find_written(st, a).has_value());

  // Below the smallest file worth keeping nothing is recorded, and an entry there goes.
  struct stat small = st;
  small.st_size = 100;
  cache.record_written(small, *digest, facts_of(a));
  EXPECT_EQ(cache.size(), 0u);
}

// The same calls on two workspaces: one whose tag cache works as the host's does, one whose
// cache is emptied before every call (every file hashed). Answers and files must be equal, and
// after every write the cache must hold exactly what reading the file gives.
class TwoWorkspaces {
 public:
  void put(const std::string& rel, const std::string& bytes) {
    cached_.put(rel, bytes);
    hashed_.put(rel, bytes);
  }

  // Runs the call on both; answers the cached side's result.
  json call(const std::string& tool, json args) {
    auto run = [&](Workspace& w) {
      return tool == "write" ? w.write(args) : tool == "read" ? w.read(args) : w.edit(args);
    };
    hashed_.store().tag_cache().clear();
    auto want = run(hashed_);
    auto got = run(cached_);
    EXPECT_EQ(outcome(got), outcome(want)) << tool << " " << args.dump();
    if (!got || !want) {
      if (!got && !want) {
        EXPECT_EQ(got.error().extra, want.error().extra);
      }
      return json();
    }
    EXPECT_EQ(*got, *want) << tool << " " << args.dump();
    return *got;
  }

  void expect_files_equal(const std::string& rel) {
    EXPECT_EQ(cached_.get(rel), hashed_.get(rel)) << rel;
  }

  // The cache's entry for the file matches what reading it gives; false when it has none.
  bool cache_knows(const std::string& rel) {
    auto entry = written_entry(cached_, rel);
    if (!entry) return false;
    expect_same_facts(*entry, facts_of(cached_.get(rel)), rel);
    return true;
  }

  Workspace& cached() { return cached_; }

 private:
  Workspace cached_, hashed_;
};

TEST(WrittenCache, EditsThroughWrittenEntriesAnswerWhatHashingAnswers) {
  const std::string lf = numbered_lines(3000, 60);
  struct Case {
    const char* name;
    std::string bytes;
    bool cached_after_edit;  // the edited file reads back as the text written
  } cases[] = {
      {"lf", lf, true},
      {"crlf", with_crlf(lf), true},
      {"bom", "\xEF\xBB\xBF" + lf, true},
      {"no final lf", lf + "tail", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoWorkspaces w;
    w.put("f.txt", c.bytes);
    json r = w.call("read", {{"path", "f.txt"}, {"offset", 0}, {"limit", 100}});
    std::string t = r.value("tag", "");
    // Line-tagged edits one after the other, each with the tag of the last: the first hashes
    // the file, the others find it in the cache.
    for (int i = 0; i < 3; ++i) {
      r = w.call("edit", {{"path", "f.txt"},
                          {"tag", t},
                          {"ops", "PUT 50.=50:\n+changed " + std::to_string(i) + "\n"}});
      t = r.value("tag", "");
      ASSERT_FALSE(t.empty());
      w.expect_files_equal("f.txt");
      EXPECT_EQ(w.cache_knows("f.txt"), c.cached_after_edit);
    }
    // Replacement form, then an insertion at the head and a cut at the tail.
    r = w.call("edit", {{"path", "f.txt"}, {"old_string", "changed 2"}, {"new_string", "again"}});
    w.expect_files_equal("f.txt");
    r = w.call("edit",
               {{"path", "f.txt"}, {"tag", r.value("tag", "")}, {"ops", "PUT <1:\n+head\n"}});
    w.expect_files_equal("f.txt");
    r = w.call("edit",
               {{"path", "f.txt"}, {"tag", r.value("tag", "")}, {"ops", "CUT 2990.=3000\n"}});
    w.expect_files_equal("f.txt");
    EXPECT_EQ(w.cache_knows("f.txt"), c.cached_after_edit);
    // A stale tag is still refused with the live one.
    r = w.call("edit", {{"path", "f.txt"}, {"tag", t}, {"ops", "PUT 10.=10:\n+x\n"}});
    EXPECT_TRUE(r.is_null());
    // Moved: the destination is known.
    const std::string live = w.call("read", {{"path", "f.txt"}}).value("tag", "");
    r = w.call("edit",
               {{"path", "f.txt"}, {"tag", live}, {"ops", "MV g.txt\nPUT 7.=7:\n+moved\n"}});
    w.expect_files_equal("g.txt");
    EXPECT_EQ(w.cache_knows("g.txt"), c.cached_after_edit);
    r = w.call("edit",
               {{"path", "g.txt"}, {"tag", r.value("tag", "")}, {"ops", "PUT 8.=8:\n+on\n"}});
    w.expect_files_equal("g.txt");
  }
}

TEST(WrittenCache, TextsThatReadBackOtherwiseAreNotRecorded) {
  // An edit can write a text that reading normalises into another: a CR inside a row (read back
  // as a line end), or a byte-order mark at the head of a file that had none. Those files are
  // left out of the cache, and the next edit hashes them.
  const std::string lf = numbered_lines(3000, 60);
  struct Case {
    const char* name;
    std::string ops;
  } cases[] = {
      {"cr in a row", "PUT 5.=5:\n+a\rb\n"},
      {"mark at the head", "PUT 1.=1:\n+\xEF\xBB\xBFhead\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoWorkspaces w;
    w.put("f.txt", lf);
    std::string t = w.call("read", {{"path", "f.txt"}}).value("tag", "");
    json r = w.call("edit", {{"path", "f.txt"}, {"tag", t}, {"ops", c.ops}});
    ASSERT_FALSE(r.is_null());
    w.expect_files_equal("f.txt");
    EXPECT_FALSE(w.cache_knows("f.txt"));
    // The tag the edit answered is the edited text's; the file, read back, has its own.
    const std::string live = w.call("read", {{"path", "f.txt"}}).value("tag", "");
    r = w.call("edit", {{"path", "f.txt"}, {"tag", live}, {"ops", "PUT 20.=20:\n+next\n"}});
    ASSERT_FALSE(r.is_null());
    w.expect_files_equal("f.txt");
    EXPECT_TRUE(w.cache_knows("f.txt"));
  }
}

TEST(WrittenCache, WriteThenEditUsesTheWrittenEntry) {
  TwoWorkspaces w;
  const std::string text = numbered_lines(3000, 60);
  json r = w.call("write", {{"path", "d/w.txt"}, {"content", text}});
  ASSERT_FALSE(r.is_null());
  EXPECT_TRUE(w.cache_knows("d/w.txt"));
  r = w.call("edit", {{"path", "d/w.txt"}, {"tag", r["tag"]}, {"ops", "PUT 2999.=2999:\n+x\n"}});
  ASSERT_FALSE(r.is_null());
  w.expect_files_equal("d/w.txt");
  // Small files are not kept.
  r = w.call("write", {{"path", "small.txt"}, {"content", "a\nb\n"}});
  EXPECT_FALSE(w.cache_knows("small.txt"));
}

TEST(WrittenCache, ReadsOfWrittenFiles) {
  // Written text that reads as binary is still refused by Read.
  {
    TwoWorkspaces w;
    std::string bin = numbered_lines(3000, 60);
    for (size_t i = 0; i < 100; ++i) bin[i * 3] = '\0';
    json r = w.call("write", {{"path", "b.txt"}, {"content", bin}});
    ASSERT_FALSE(r.is_null());
    EXPECT_TRUE(w.cache_knows("b.txt"));
    r = w.call("read", {{"path", "b.txt"}});
    EXPECT_TRUE(r.is_null());
    auto refused = w.cached().read({{"path", "b.txt"}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "TOOL_BINARY_CONTENT");
  }
  // Once the written file has settled, a read makes it known by its identity, so later reads
  // need only their window; with the host's window it has not settled yet and stays checked by
  // its bytes.
  for (const bool settled : {false, true}) {
    Workspace w;
    if (settled) w.store().tag_cache().set_settle_for_testing(std::chrono::nanoseconds(0));
    std::string big = numbered_lines(40000, 100);
    ASSERT_GT(big.size(), tools::hashline::store::kMaxKeptTextBytes);
    auto wrote = w.write({{"path", "big.txt"}, {"content", big}});
    ASSERT_TRUE(wrote.has_value()) << outcome(wrote);
    EXPECT_FALSE(w.store().tag_cache().find(stat_of(w / "big.txt")).has_value());
    auto read = w.read({{"path", "big.txt"}, {"offset", 39990}, {"limit", 20}});
    ASSERT_TRUE(read.has_value()) << outcome(read);
    EXPECT_EQ((*read)["tag"], (*wrote)["tag"]);
    EXPECT_EQ((*read)["totalLines"], 40000);
    auto known = w.store().tag_cache().find(stat_of(w / "big.txt"));
    if (settled && !known) GTEST_SKIP() << "the temporary folder's file system is not trusted";
    EXPECT_EQ(known.has_value(), settled);
    if (known) expect_same_facts(*known, facts_of(big), "settled");
    // The window read through what the cache knows equals the one read by hashing.
    const json args = {{"path", "big.txt"}, {"offset", 5}, {"limit", 3}};
    auto again = w.read(args);
    auto fresh_store = tools::hashline::store::HashlineStore::create();
    auto hashed = tools::tool_read(w.root(), std::nullopt, args, false,
                                   tools::hashline::store::HashlineContext{"s", fresh_store});
    ASSERT_TRUE(again.has_value() && hashed.has_value());
    EXPECT_EQ(*again, *hashed);
  }
}

TEST(WrittenCache, AChangeRightAfterAnEditIsSeen) {
  // Another writer changes the file in place at once after each edit, keeping its size (often
  // within the same timestamp tick, so the file's identity may not change at all).
  Workspace w;
  const std::string text = numbered_lines(3000, 60);
  w.put("f.txt", text);
  std::string t = (*w.read({{"path", "f.txt"}}))["tag"];
  for (int round = 0; round < 50; ++round) {
    auto e = w.edit({{"path", "f.txt"},
                     {"tag", t},
                     {"ops", "PUT 100.=100:\n+round " + std::to_string(round) + "\n"}});
    ASSERT_TRUE(e.has_value()) << outcome(e);
    std::string now = w.get("f.txt");
    now[now.size() / 2] = now[now.size() / 2] == 'Q' ? 'R' : 'Q';
    {
      const int fd = ::open((w / "f.txt").c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, now.data(), now.size(), 0), static_cast<ssize_t>(now.size()));
      ::close(fd);
    }
    const std::string live = tag::tag_of_lf_text(now);
    auto stale = w.edit({{"path", "f.txt"}, {"tag", (*e)["tag"]}, {"ops", "PUT 7.=7:\n+x\n"}});
    if ((*e)["tag"] != live) {
      ASSERT_FALSE(stale.has_value()) << round;
      EXPECT_EQ(stale.error().code, "EDIT_TAG_MISMATCH");
      EXPECT_EQ(stale.error().extra["liveTag"], live);
    }
    auto read = w.read({{"path", "f.txt"}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)["tag"], live);
    t = live;
  }
}

}  // namespace written_cache_test
}  // namespace file_tools_test

namespace file_tools_test {
namespace {

// The same for a file large enough that its digest is taken while it is read: another writer
// changes it in place after an edit (the same size, at its head, middle or end; or a different
// size), and the next edit with the old tag is refused with the changed text's tag, while one
// with that tag edits the changed text.
TEST(WrittenCache, AChangeToALargeFileRightAfterAnEditIsSeen) {
  const std::string text = numbered_lines(12000, 60);
  ASSERT_GT(text.size(), size_t{1} << 18);
  struct Change {
    const char* name;
    std::function<std::string(std::string)> apply;
  } changes[] = {
      {"first byte",
       [](std::string s) {
         s[0] = s[0] == 'Q' ? 'R' : 'Q';
         return s;
       }},
      {"middle byte",
       [](std::string s) {
         s[s.size() / 2] = s[s.size() / 2] == 'Q' ? 'R' : 'Q';
         return s;
       }},
      {"byte before the final LF",
       [](std::string s) {
         s[s.size() - 2] = s[s.size() - 2] == 'Q' ? 'R' : 'Q';
         return s;
       }},
      {"grown", [](std::string s) { return s + "appended line\n"; }},
      {"shrunk", [](std::string s) { return s.substr(0, s.rfind('\n', s.size() - 2) + 1); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    Workspace w;
    w.put("f.txt", text);
    std::string t = (*w.read({{"path", "f.txt"}}))["tag"];
    auto e = w.edit({{"path", "f.txt"}, {"tag", t}, {"ops", "PUT 100.=100:\n+edited\n"}});
    ASSERT_TRUE(e.has_value()) << outcome(e);
    const std::string changed = c.apply(w.get("f.txt"));
    {
      // In place: the same file (inode), as an editor writing through it would.
      const int fd = ::open((w / "f.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, changed.data(), changed.size()), static_cast<ssize_t>(changed.size()));
      ::close(fd);
    }
    const std::string live = tag::tag_of_lf_text(changed);
    ASSERT_NE(live, (*e)["tag"]);
    auto stale = w.edit({{"path", "f.txt"}, {"tag", (*e)["tag"]}, {"ops", "PUT 7.=7:\n+x\n"}});
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error().code, "EDIT_TAG_MISMATCH");
    EXPECT_EQ(stale.error().extra["liveTag"], live);
    w.read({{"path", "f.txt"}, {"offset", 0}, {"limit", 20}});
    auto next = w.edit({{"path", "f.txt"}, {"tag", live}, {"ops", "PUT 7.=7:\n+x\n"}});
    ASSERT_TRUE(next.has_value()) << outcome(next);
    const size_t line7 = [&] {
      size_t at = 0;
      for (int i = 1; i < 7; ++i) at = changed.find('\n', at) + 1;
      return at;
    }();
    const std::string want =
        changed.substr(0, line7) + "x\n" + changed.substr(changed.find('\n', line7) + 1);
    EXPECT_TRUE(w.get("f.txt") == want);
  }
}

}  // namespace
}  // namespace file_tools_test

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture.h"
#include "transcripts/files.h"
#include "transcripts/layout.h"
#include "transcripts/lookups.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"
#include "transcripts/sniff.h"

namespace transcripts {
namespace read_layout_test {

using txtest::append_raw;
using txtest::msg;
using txtest::slurp;
using txtest::spit;
using txtest::TempRoot;

const char* kCreated = "2026-01-01T00:00:00.000Z";

std::vector<std::string> ids(const std::vector<MessageRecord>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}
std::vector<std::string> ids(const std::vector<CompactionRecord>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(Sniff, KindWords) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {R"({"type":"message","id":"a"})", "message"},
      {R"(  {"id":"a", "type" : "compaction"})", "compaction"},
      {R"({"a":{"type":"message"},"type":"session"})", "session"},
      {R"({"a":"type","type":"revision_live"})", "revision_live"},
      {R"({"type":"note"})", std::nullopt},
      {R"({"type":5,"x":"message"})", std::nullopt},
      {R"({"typ\u0065":"message"})", std::nullopt},
      {R"({"a":1}{"type":"message"})", std::nullopt},
      {R"({"type":"mess)", std::nullopt},
      {R"(["type","message"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(sniff_line_kind(text), want) << text;
  EXPECT_TRUE(is_json_verbatim("abc-1 \xc3\xa9"));
  for (std::string_view s : {"", "a\"b", "a\\b", "a\x7f", "a\tb"})
    EXPECT_FALSE(is_json_verbatim(s));
  auto s = scan_json_string(R"(x"a\"b"y)", 1);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, R"(a\"b)");
  EXPECT_EQ(s->second, 7u);
}

TEST(WholeRead, SkipsWhatItCannotParseWithAWarning) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  append_raw(root.file("s.jsonl"),
             "\n{\"type\":\"note\"}\n{\"type\":\"message\",\"id\":\"bad\"}\n"
             "{\"type\":\"revision\"}\n");
  ASSERT_TRUE(append_compaction(root.path(), "s", kCreated, txtest::compaction("c", "a")));
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b")));
  append_raw(root.file("s.jsonl"), *tagged("message", msg("torn")));  // no line feed
  txtest::LogCapture log;
  auto r = read_transcript_window(root.path(), "s");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ids(r->messages), (std::vector<std::string>{"a", "b", "torn"}));
  EXPECT_EQ(ids(r->compactions), (std::vector<std::string>{"c"}));
  EXPECT_EQ(log.count("skipping unparseable transcript line"), 2);
  EXPECT_EQ(log.count("skipping invalid message line"), 1);
  EXPECT_NE(log.text().find("missing field `role`"), std::string::npos);

  auto empty = read_transcript(root.path(), "missing");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A last line without its line feed (a write or a block cut short) counts in the layout as the
// whole read counts it, and is scanned again once an append has ended it.
TEST(Layout, AnUnfinishedLastLineCountsAsTheWholeReadCountsIt) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  const uint64_t complete = std::filesystem::file_size(root.file("s.jsonl"));
  append_raw(root.file("s.jsonl"), "{\"type\":\"message\",\"i");
  auto layout = refresh_layout(root.path(), "s", {});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->messages, (std::vector<uint64_t>{layout->messages.front(), complete}));
  EXPECT_EQ(layout->scanned_len, complete);
  auto whole = read_transcript_window(root.path(), "s");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->messages.size() + whole->unreadable.size(), layout->messages.size());
  auto window = read_transcript_window_with_layout(root.path(), "s", *layout, 1, 1);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->unreadable.size(), 1u);
  EXPECT_EQ(window->unreadable[0].id, "unreadable-" + std::to_string(complete));

  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b")));
  auto grown = refresh_layout(root.path(), "s", *layout);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->messages.size(), 3u);
  EXPECT_EQ(grown->messages[1], complete);
  EXPECT_EQ(grown->scanned_len, std::filesystem::file_size(root.file("s.jsonl")));
  EXPECT_EQ(*grown, *refresh_layout(root.path(), "s", {}));
}

std::vector<std::string> ids(const std::vector<UnreadableMessage>& list) {
  std::vector<std::string> out;
  for (const auto& u : list) out.push_back(u.id);
  return out;
}

// One damaged line costs that line: whole reads and windows skip it with a warning naming the
// file and the line, later appends read back, and an update rewrites the file around it. A
// damaged message line stays a message: the layout counts it and both reads answer it as
// unreadable in its place, with the id that can still be read of it.
TEST(DamagedLines, CostOnlyThemselves) {
  struct Case {
    std::string name;
    std::string bytes;                    // the damaged line, line feed included
    std::vector<std::string> unreadable;  // what the reads answer for it
    size_t compactions = 0;               // compaction positions the layout gives it
  };
  const std::vector<Case> cases = {
      {"invalid UTF-8 in a message", "{\"type\":\"message\",\"id\":\"\xff\"}\n", {"\xEF\xBF\xBD"}},
      {"a lone continuation byte",
       "{\"type\":\"message\",\"id\":\"x\x80y\"}\n",
       {"x\xEF\xBF\xBDy"}},
      {"a byte flipped in the text",
       "{\"type\":\"message\",\"id\":\"f\",\"role\":\"user\",\"blocks\":[\"\xfe\"],"
       "\"createdAt\":\"t\"}\n",
       {"f"}},
      {"a message cut short", "{\"type\":\"message\",\"id\":\"cut\",\"role\":\"us\n", {"cut"}},
      {"a cut multi-byte character", "{\"type\":\"compaction\",\"id\":\"\xe2\x82\"}\n", {}, 1},
      {"binary junk", std::string("\x00\x01\xfe\xff\x7f\x00PK\x03\x04\xc0\xaf", 13) + "\n", {}},
      {"text that is not JSON", "not json at all\n", {}},
      {"NUL bytes", std::string("\0\0\0\0", 4) + "\n", {}},
      // A zeroed sector runs through the id: what is left of it is no id ("@" stands for the
      // line's offset, which names it instead).
      {"a zeroed sector through the id",
       "{\"type\":\"message\",\"id\":\"a2-8ac6c" + std::string(24, '\0') +
           "\",\"role\":\"user\"}\n",
       {"@"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    txtest::LogCapture log;
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
    const uint64_t at = std::filesystem::file_size(root.file("s.jsonl"));
    append_raw(root.file("s.jsonl"), c.bytes);  // line 3
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b")));
    std::vector<std::string> unreadable = c.unreadable;
    for (auto& id : unreadable) {
      if (id == "@") id = "unreadable-" + std::to_string(at);
    }

    auto whole = read_transcript_window(root.path(), "s");
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(ids(whole->messages), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(whole->unreadable), unreadable);
    for (const auto& u : whole->unreadable) {
      EXPECT_EQ(u.offset, at);
      EXPECT_EQ(u.position, 1u);  // after "a"
    }
    const std::string path = root.file("s.jsonl").string();
    EXPECT_NE(log.text().find("path=" + path + " line=3 offset=" + std::to_string(at)),
              std::string::npos)
        << log.text();

    auto layout = refresh_layout(root.path(), "s", {});
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->messages.size(), 2u + unreadable.size());
    EXPECT_EQ(layout->compactions.size(), c.compactions);
    EXPECT_EQ(layout->scanned_len, std::filesystem::file_size(root.file("s.jsonl")));
    auto window = read_transcript_window_with_layout(root.path(), "s", *layout, 0, std::nullopt);
    ASSERT_TRUE(window);
    EXPECT_EQ(ids(window->messages), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids(window->unreadable), unreadable);
    for (size_t i = 0; i < layout->messages.size(); ++i) {
      auto found = find_message_position(root.path(), "s", *layout,
                                         i == 0                             ? "a"
                                         : i + 1 == layout->messages.size() ? "b"
                                                                            : unreadable.front());
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, std::optional<uint64_t>(i));
    }

    // Appends after it read back, and an update rewrites the file around the damaged line.
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("c")));
    auto a2 = msg("a");
    a2.role = "assistant";
    auto updated = update_message(root.path(), "s", a2);
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_TRUE(*updated);
    EXPECT_NE(slurp(root.file("s.jsonl")).find(c.bytes), std::string::npos);
    auto after = read_transcript(root.path(), "s");
    ASSERT_TRUE(after);
    EXPECT_EQ(ids(*after), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(after->front().role, "assistant");
  }
}

// Each damaged line is warned about once, where the reader stands (its line number from the
// start when the reader walks the file, else its offset), and never again by a later read of
// this process: reading a damaged session twice does not repeat its warnings.
TEST(DamagedLines, WarnedOncePerLineAndProcess) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  std::vector<uint64_t> offsets;
  for (const std::string& damage :
       {std::string("{\"type\":\"message\",\"id\":\"x\xff\"}\n"),
        std::string("{\"type\":\"message\",\"id\":\"y\"\n"), std::string("\xfe junk\n")}) {
    offsets.push_back(std::filesystem::file_size(root.file("s.jsonl")));
    append_raw(root.file("s.jsonl"), damage);
  }
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b")));
  const std::string path = root.file("s.jsonl").string();
  {
    txtest::LogCapture log;
    auto whole = read_transcript_window(root.path(), "s");
    ASSERT_TRUE(whole);
    EXPECT_EQ(log.count("[warning]"), 3) << log.text();
    EXPECT_EQ(log.count("skipping invalid message line path=" + path + " line=3 offset=" +
                        std::to_string(offsets[0]) + " error=stream did not contain valid UTF-8"),
              1)
        << log.text();
    EXPECT_EQ(log.count("line=4 offset=" + std::to_string(offsets[1])), 1);
    EXPECT_EQ(log.count("skipping unreadable line path=" + path +
                        " line=5 offset=" + std::to_string(offsets[2])),
              1);
  }
  {
    txtest::LogCapture log;
    ASSERT_TRUE(read_transcript_window(root.path(), "s"));
    auto layout = refresh_layout(root.path(), "s", {});
    ASSERT_TRUE(layout);
    ASSERT_TRUE(read_transcript_window_with_layout(root.path(), "s", *layout, 0, std::nullopt));
    EXPECT_EQ(log.count("[warning]"), 0) << log.text();
    EXPECT_EQ(log.count("damaged transcript line reported before"), 5);
  }
  // A new damaged line (another offset) is warned about, by a window that has only offsets.
  const uint64_t last = std::filesystem::file_size(root.file("s.jsonl"));
  append_raw(root.file("s.jsonl"), "{\"type\":\"message\",\"id\":\"z\xc3\"}\n");
  txtest::LogCapture log;
  auto layout = refresh_layout(root.path(), "s", {});
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->messages.size(), 5u);
  auto window = read_transcript_window_with_layout(root.path(), "s", *layout, 4, 1);
  ASSERT_TRUE(window);
  EXPECT_EQ(ids(window->unreadable), (std::vector<std::string>{"z\xEF\xBF\xBD"}));
  EXPECT_EQ(log.count("skipping invalid message line path=" + path +
                      " offset=" + std::to_string(last) + " error="),
            1)
      << log.text();
}

TEST(Layout, HeaderOnlyAndIncrementalScans) {
  TempRoot root;
  ASSERT_TRUE(write_transcript_with_compactions(root.path(), "s", kCreated, {}, {}));
  auto l = refresh_layout(root.path(), "s", {});
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->messages.empty());
  EXPECT_EQ(l->scanned_len, std::filesystem::file_size(root.file("s.jsonl")));

  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  auto l2 = refresh_layout(root.path(), "s", *l);
  ASSERT_TRUE(l2);
  ASSERT_EQ(l2->messages.size(), 1u);
  EXPECT_EQ(l2->messages[0], l->scanned_len);  // only the appended line was scanned

  // Lines appended between reads extend the layout; nothing before them is read again. To show
  // that, corrupt the already-scanned region in place (same size): an extension does not notice.
  std::string content = slurp(root.file("s.jsonl"));
  ASSERT_TRUE(append_compaction(root.path(), "s", kCreated, txtest::compaction("c", "a")));
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b")));
  {
    std::string all = slurp(root.file("s.jsonl"));
    all[content.size() - 3] = '#';
    spit(root.file("s.jsonl"), all);  // same inode is not needed: the size tells the story
  }
  auto l3 = refresh_layout(root.path(), "s", *l2);
  ASSERT_TRUE(l3);
  EXPECT_EQ(l3->messages.size(), 2u);
  EXPECT_EQ(l3->compactions.size(), 1u);
  EXPECT_EQ(l3->messages[0], l2->messages[0]);

  // A file that shrank is scanned afresh.
  ASSERT_TRUE(write_transcript_with_compactions(root.path(), "s", kCreated, {msg("x")}, {}));
  auto l4 = refresh_layout(root.path(), "s", *l3);
  ASSERT_TRUE(l4);
  EXPECT_EQ(*l4, *scan_layout(root.file("s.jsonl"), {}));
}

// A torn last line counts at once, as the whole read counts it, and is scanned again once the
// next append has ended it.
TEST(Layout, TornLastLineCountsAndIsScannedAgainOnceItEnds) {
  TempRoot root;
  sessions::invalidate_transcript_layout("s");
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  const uint64_t before = std::filesystem::file_size(root.file("s.jsonl"));
  append_raw(root.file("s.jsonl"), "{\"type\":\"message\",\"id\":\"cut");  // crash mid-append
  auto l = sessions::session_layout(root.path(), "s");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->scanned_len, before);
  EXPECT_EQ(l->messages.size(), 2u);

  // The next append closes the torn line; it is skipped with a warning and later lines read.
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b")));
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("c")));
  l = sessions::session_layout(root.path(), "s");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->messages.size(), 4u);  // the torn line still sniffs as a message line
  txtest::LogCapture log;
  auto w = read_transcript_window_with_layout(root.path(), "s", *l, 0, std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(ids(w->messages), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log.count("skipping invalid message line"), 1);
  auto whole = read_transcript(root.path(), "s");
  ASSERT_TRUE(whole);
  EXPECT_EQ(ids(*whole), (std::vector<std::string>{"a", "b", "c"}));
}

// Builds s with messages m0..m19, a compaction before m10 ("before10") and one between m11 and
// m12 ("between"), and one at the very start ("first").
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions::invalidate_transcript_layout("s");  // the map is process-wide
    ASSERT_TRUE(append_compaction(root.path(), "s", kCreated, txtest::compaction("first", "x")));
    for (int i = 0; i < 20; ++i) {
      if (i == 10) {
        ASSERT_TRUE(
            append_compaction(root.path(), "s", kCreated, txtest::compaction("before10", "m9")));
      }
      if (i == 12) {
        ASSERT_TRUE(
            append_compaction(root.path(), "s", kCreated, txtest::compaction("between", "m11")));
      }
      ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("m" + std::to_string(i))));
    }
    auto l = sessions::session_layout(root.path(), "s");
    ASSERT_TRUE(l);
    layout = *l;
  }
  Result<TranscriptRead> window(uint64_t start, std::optional<uint64_t> count) {
    return read_transcript_window_with_layout(root.path(), "s", layout, start, count);
  }
  TempRoot root;
  TranscriptLayout layout;
};

TEST_F(Window, StartMiddleAndEnd) {
  auto w = window(10, 5);
  ASSERT_TRUE(w);
  EXPECT_EQ(ids(w->messages), (std::vector<std::string>{"m10", "m11", "m12", "m13", "m14"}));
  EXPECT_EQ(ids(w->compactions), (std::vector<std::string>{"before10", "between"}));

  w = window(0, 3);
  ASSERT_TRUE(w);
  EXPECT_EQ(ids(w->messages), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_EQ(ids(w->compactions), (std::vector<std::string>{"first"}));

  w = window(17, UINT64_MAX);  // saturating end
  ASSERT_TRUE(w);
  EXPECT_EQ(ids(w->messages), (std::vector<std::string>{"m17", "m18", "m19"}));
  EXPECT_EQ(ids(w->compactions), (std::vector<std::string>{"between"}));

  w = window(12, 0);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->messages.empty());
  EXPECT_EQ(ids(w->compactions), (std::vector<std::string>{"between"}));

  w = window(18, std::nullopt);
  ASSERT_TRUE(w);
  EXPECT_EQ(ids(w->messages), (std::vector<std::string>{"m18", "m19"}));
  EXPECT_EQ(w->compactions.size(), 3u);
}

TEST_F(Window, BeyondTheEndAndStaleOffsets) {
  std::filesystem::remove(root.file("s.jsonl"));
  auto w = window(20, 5);  // start >= N: nothing, and the (missing) file is not opened
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->messages.empty());
  EXPECT_TRUE(w->compactions.empty());

  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("only")));
  w = window(0, 2);  // offsets beyond the end of the new, shorter file: no record, no error
  ASSERT_TRUE(w);
  EXPECT_LE(w->messages.size(), 1u);
}

// ---- The layout cache file.

std::string big_text() { return std::string(4000, 'x'); }

// Writes a transcript of about `mb` MiB with a compaction near the start.
void write_big(const TempRoot& root, const std::string& id, int mb) {
  std::vector<MessageRecord> ms;
  const int n = mb * 1024 * 1024 / 4100 + 1;
  for (int i = 0; i < n; ++i) ms.push_back(msg("m" + std::to_string(i), big_text()));
  ASSERT_TRUE(write_transcript_with_compactions(root.path(), id, kCreated, ms,
                                                {txtest::compaction("c", "m1")}));
}

TEST(LayoutCache, WrittenForLargeTranscriptsAndTrustedAfterARestart) {
  TempRoot root;
  write_big(root, "big", 3);
  auto fresh = refresh_layout(root.path(), "big", {});
  ASSERT_TRUE(fresh);
  const auto cache = root.file("big.jsonl.layout");
  ASSERT_TRUE(std::filesystem::exists(cache));

  // Exact file format: stamp and length, counts, eight offsets a line.
  struct stat st {};
  ASSERT_EQ(::stat(root.file("big.jsonl").c_str(), &st), 0);
  std::string text = slurp(cache);
  std::string expect = std::to_string(identity_stamp(st)) + " " +
                       std::to_string(fresh->scanned_len) + "\n" +
                       std::to_string(fresh->messages.size()) + " 1\n";
  for (size_t i = 0; i < fresh->messages.size(); ++i) {
    expect += std::to_string(fresh->messages[i]) + (i % 8 == 7 ? "\n" : " ");
  }
  if (fresh->messages.size() % 8) expect += "\n";
  expect += std::to_string(fresh->compactions[0]) + " \n";
  EXPECT_EQ(text, expect);

  // A new process (no previous layout) loads the cache instead of scanning: prove it by
  // planting a cache that differs from a scan only in a way the checks cannot see.
  TranscriptLayout planted = *fresh;
  planted.messages.pop_back();
  std::string p = std::to_string(identity_stamp(st)) + " " + std::to_string(planted.scanned_len) +
                  "\n" + std::to_string(planted.messages.size()) + " 1\n";
  for (auto o : planted.messages) p += std::to_string(o) + " ";
  p += "\n" + std::to_string(planted.compactions[0]) + "\n";
  spit(cache, p);
  auto loaded = refresh_layout(root.path(), "big", {});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, planted);
}

TEST(LayoutCache, CorruptStaleOrForeignCachesAreIgnored) {
  TempRoot root;
  write_big(root, "big", 3);
  auto scan = refresh_layout(root.path(), "big", {});
  ASSERT_TRUE(scan);
  const auto cache = root.file("big.jsonl.layout");
  const std::string good = slurp(cache);
  struct stat st {};
  ::stat(root.file("big.jsonl").c_str(), &st);
  const std::string stamp = std::to_string(identity_stamp(st));
  const std::string len = std::to_string(scan->scanned_len);
  auto offsets = [&](const std::vector<uint64_t>& v) {
    std::string s;
    for (auto o : v) s += std::to_string(o) + " ";
    return s;
  };
  auto mid = scan->messages;
  mid[0] += 5;  // into the middle of a line
  auto not_increasing = scan->messages;
  std::swap(not_increasing[1], not_increasing[2]);
  const std::string c = " " + std::to_string(scan->compactions[0]);
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"garbage", "hello world"},
      {"foreign stamp", "12345 " + len + "\n" + good.substr(good.find('\n') + 1)},
      {"too short a length", stamp + " 100\n0 0\n"},
      {"beyond the file", stamp + " " + std::to_string(scan->scanned_len + 1) + "\n" +
                              good.substr(good.find('\n') + 1)},
      {"missing tokens",
       stamp + " " + len + "\n" + std::to_string(scan->messages.size()) + " 1\n1 2"},
      {"mid-line offset",
       stamp + " " + len + "\n" + std::to_string(mid.size()) + " 1\n" + offsets(mid) + c},
      {"compaction offset at a message",
       stamp + " " + len + "\n" + std::to_string(scan->messages.size()) + " 1\n" +
           offsets(scan->messages) + " " + std::to_string(scan->messages[3])},
      {"not increasing", stamp + " " + len + "\n" + std::to_string(scan->messages.size()) + " 1\n" +
                             offsets(not_increasing) + c},
      {"not a number", stamp + " " + len + "\n-1 0\n"},
  };
  for (const auto& [name, content] : bad) {
    spit(cache, content);
    auto l = refresh_layout(root.path(), "big", {});
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(*l, *scan) << name;
    EXPECT_EQ(slurp(cache), good) << name << ": rebuilt and stored again";
  }
}

TEST(LayoutCache, RewriteInvalidatesAndSmallFilesGetNone) {
  TempRoot root;
  write_big(root, "big", 3);
  ASSERT_TRUE(refresh_layout(root.path(), "big", {}));
  const std::string old_cache = slurp(root.file("big.jsonl.layout"));
  // Same content, new file: the stamp no longer matches, so the cache is rebuilt.
  const std::string content = slurp(root.file("big.jsonl"));
  // Moving the old file aside keeps its inode allocated, so the new file cannot reuse it (a
  // removed inode may be handed out again at once, which would make the stamps equal).
  std::filesystem::rename(root.file("big.jsonl"), root.file("big.old"));
  spit(root.file("big.jsonl"), content);
  auto l = refresh_layout(root.path(), "big", {});
  ASSERT_TRUE(l);
  EXPECT_NE(slurp(root.file("big.jsonl.layout")), old_cache);

  write_big(root, "small", 1);
  ASSERT_TRUE(refresh_layout(root.path(), "small", {}));
  EXPECT_FALSE(std::filesystem::exists(root.file("small.jsonl.layout")));
}

TEST(LayoutCache, RewrittenOnlyAfterFourMoreMegabytes) {
  TempRoot root;
  write_big(root, "big", 3);
  auto l = refresh_layout(root.path(), "big", {});
  ASSERT_TRUE(l);
  const std::string first = slurp(root.file("big.jsonl.layout"));
  ASSERT_TRUE(append_message(root.path(), "big", kCreated, msg("one more")));
  l = refresh_layout(root.path(), "big", *l);
  ASSERT_TRUE(l);
  EXPECT_EQ(slurp(root.file("big.jsonl.layout")), first);
  for (int i = 0; i < 1100; ++i) {
    append_raw(root.file("big.jsonl"),
               *tagged("message", msg("n" + std::to_string(i), big_text())) + "\n");
  }
  auto l2 = refresh_layout(root.path(), "big", *l);
  ASSERT_TRUE(l2);
  EXPECT_NE(slurp(root.file("big.jsonl.layout")), first);
  EXPECT_EQ(*refresh_layout(root.path(), "big", {}), *l2);
}

TEST(Dedupe, LaterVersionTakesTheFirstPosition) {
  auto out =
      sessions::dedupe_records({msg("a", "1"), msg("b"), msg("a", "2"), msg("c"), msg("b", "3")});
  ASSERT_EQ(ids(out), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(out[0], msg("a", "2"));
  EXPECT_EQ(out[1], msg("b", "3"));
}

}  // namespace read_layout_test
}  // namespace transcripts

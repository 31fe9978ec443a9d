#include "transcripts/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "fixture.h"
#include "transcripts/layout.h"
#include "transcripts/prepared_append.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"
#include "transcripts/side_files.h"

namespace transcripts {
namespace {

using txtest::msg;
using txtest::slurp;
using txtest::spit;
using txtest::TempRoot;

const char* kCreated = "2026-01-01T00:00:00.000Z";

std::string header(const std::string& id) { return *header_line(id, kCreated); }
std::string line(const MessageRecord& m) { return *tagged("message", m); }

ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

TEST(PathFor, AcceptsOnlyTheIdCharacterRule) {
  TempRoot root;
  auto ok = path_for(root.path(), "Az-09_x", ".jsonl");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root.path() / "sessions" / "Az-09_x.jsonl");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"", R"("")"},         {"..", R"("..")"},     {"../etc/passwd", R"("../etc/passwd")"},
      {"a/b", R"("a/b")"},   {"/abs", R"("/abs")"}, {"a\\b", R"("a\\b")"},
      {"a.b", R"("a.b")"},   {"a b", R"("a b")"},   {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"q\"x", R"("q\"x")"}, {"nl\n", R"("nl\n")"}, {std::string("nul\0x", 5), "\"nul\\u{0}x\""},
  };
  for (const auto& [id, quoted] : bad) {
    auto r = path_for(root.path(), id, ".jsonl");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message, "invalid session id: " + quoted);
  }
  // Every operation goes through the same check.
  EXPECT_FALSE(append_message(root.path(), "../x", kCreated, msg("m")));
  EXPECT_FALSE(update_message(root.path(), "a/b", msg("m")));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "x.jsonl"));
}

TEST(Append, FirstAppendWritesHeaderThenRecordAndSyncs) {
  TempRoot root;
  test_files::FileFaults faults;
  ASSERT_TRUE(append_message(root.path(), "s1", kCreated, msg("m1")));
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);
  ASSERT_TRUE(append_compaction(root.path(), "s1", "ignored", txtest::compaction("c1", "m1")));
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 2);
  EXPECT_EQ(slurp(root.file("s1.jsonl")),
            header("s1") + "\n" + line(msg("m1")) + "\n" +
                *tagged("compaction", txtest::compaction("c1", "m1")) + "\n");
}

TEST(Append, EmptyFileGetsNoHeaderAndATornLineIsClosed) {
  TempRoot root;
  spit(root.file("e.jsonl"), "");
  ASSERT_TRUE(append_message(root.path(), "e", kCreated, msg("m1")));
  EXPECT_EQ(slurp(root.file("e.jsonl")), line(msg("m1")) + "\n");

  spit(root.file("t.jsonl"), header("t") + "\n{\"type\":\"message\",\"id\":\"to");
  ASSERT_TRUE(append_message(root.path(), "t", kCreated, msg("m2")));
  EXPECT_EQ(slurp(root.file("t.jsonl")),
            header("t") + "\n{\"type\":\"message\",\"id\":\"to\n" + line(msg("m2")) + "\n");
}

TEST(Append, FailedSyncIsReportedWithContext) {
  TempRoot root;
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kSync, EIO);
  auto r = append_message(root.path(), "s", kCreated, msg("m"));
  faults.heal();
  ASSERT_FALSE(r);
  const std::string path = root.file("s.jsonl").string();
  EXPECT_EQ(r.error().message, "append transcript " + path);
  ASSERT_EQ(r.error().causes.size(), 2u);
  EXPECT_EQ(r.error().causes[0], "flush " + path);
  EXPECT_EQ(r.error().causes[1], "Input/output error (os error 5)");
  // The answer carries the cause after the context.
  EXPECT_EQ(shown_text(r.error()),
            "append transcript " + path + ": flush " + path + ": Input/output error (os error 5)");
  // The file this append would have made is not left behind empty.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Append, AWrittenLineIsDurableOnlyThroughItsSync) {
  TempRoot root;
  test_files::FileFaults faults;
  auto pending = write_message(root.path(), "s", kCreated, msg("m1"));
  ASSERT_TRUE(pending);
  // Written at once, header included, but not yet forced.
  EXPECT_EQ(slurp(root.file("s.jsonl")), header("s") + "\n" + line(msg("m1")) + "\n");
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 0);
  ASSERT_TRUE(pending->sync());
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);

  // A failed sync carries the same context as a plain append's; the line is taken back.
  auto second = write_message(root.path(), "s", kCreated, msg("m2"));
  ASSERT_TRUE(second);
  faults.fail(platform::FileOp::kSync, EIO);
  auto r = second->sync();
  faults.heal();
  ASSERT_FALSE(r);
  const std::string path = root.file("s.jsonl").string();
  EXPECT_EQ(r.error().message, "append transcript " + path);
  ASSERT_EQ(r.error().causes.size(), 2u);
  EXPECT_EQ(r.error().causes[0], "flush " + path);
  EXPECT_EQ(slurp(root.file("s.jsonl")), header("s") + "\n" + line(msg("m1")) + "\n");
}

// A full device at any byte of an append (header, repair line feed, line or its line feed)
// leaves the file as it was: unchanged, or absent when the append would have made it. Once there
// is room again, every line reads back whole.
TEST(Append, AFullDeviceAtAnyByteLeavesTheFileAsItWas) {
  const std::string fragment = "{\"type\":\"message\",\"id\":\"to";
  struct Start {
    std::string name;
    std::optional<std::string> content;  // none: no file yet
    std::string written_first;           // what the append writes before its line
  };
  const std::vector<Start> starts = {
      {"new file", std::nullopt, header("s") + "\n"},
      {"whole lines", header("s") + "\n" + line(msg("m0")) + "\n", ""},
      {"torn last line", header("s") + "\n" + fragment, "\n"},
  };
  const std::string added = line(msg("m1")) + "\n";
  for (const auto& start : starts) {
    const size_t total = start.written_first.size() + added.size();
    for (size_t room = 0; room < total; ++room) {
      SCOPED_TRACE(start.name + ", room for " + std::to_string(room) + " of " +
                   std::to_string(total) + " bytes");
      TempRoot root;
      const auto path = root.file("s.jsonl");
      if (start.content) spit(path, *start.content);
      test_files::FileFaults faults;
      faults.fill_device_after(room);
      auto r = append_message(root.path(), "s", kCreated, msg("m1"));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_errno, ENOSPC);
      EXPECT_EQ(shown_text(r.error()), "append transcript " + path.string() +
                                           ": No space left on device (os error 28)");
      if (start.content) {
        EXPECT_EQ(slurp(path), *start.content);
      } else {
        EXPECT_FALSE(std::filesystem::exists(path));
      }
      faults.heal();
      ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("m2")));
      auto read = read_transcript(root.path(), "s");
      ASSERT_TRUE(read);
      std::vector<std::string> ids;
      for (const auto& m : *read) ids.push_back(m.id);
      const std::vector<std::string> want =
          start.name == "whole lines" ? std::vector<std::string>{"m0", "m2"}
                                      : std::vector<std::string>{"m2"};
      EXPECT_EQ(ids, want);
    }
  }
}

// Revision lines are appended the same way.
TEST(Append, RevisionLinesAreWholeOrNotThere) {
  TempRoot root;
  const auto path = root.file("s.revisions.jsonl");
  RevisionRecord first{"u", 1, kCreated, {}, {}};
  ASSERT_TRUE(append_revision(root.path(), "s", first));
  const std::string before = slurp(path);
  test_files::FileFaults faults;
  for (size_t room : {size_t{0}, size_t{1}, before.size() / 2, before.size() - 1}) {
    SCOPED_TRACE(room);
    faults.fill_device_after(room);
    RevisionRecord second{"u", 2, kCreated, {}, {}};
    auto r = append_revision(root.path(), "s", second);
    ASSERT_FALSE(r);
    EXPECT_EQ(shown_text(r.error()),
              "append revisions " + path.string() + ": No space left on device (os error 28)");
    EXPECT_EQ(slurp(path), before);
    faults.heal();
  }
  // A line kept only until the caller's next step fails is taken back on request.
  RevisionRecord third{"u", 3, kCreated, {}, {}};
  auto appended = append_revision(root.path(), "s", third);
  ASSERT_TRUE(appended);
  { LineGuard guard(std::move(*appended)); }
  EXPECT_EQ(slurp(path), before);
}

// A line prepared now and written later (on another thread, as appends do) ends up exactly as a
// plain append's: header for a new file, a torn last line closed, nothing before it is written,
// the same error context; a bad session id fails the preparation.
TEST(Append, APreparedLineIsWrittenAsAPlainAppendWouldBe) {
  TempRoot root;
  test_files::FileFaults faults;
  auto first = prepare_message(root.path(), "p", kCreated, msg("m1"));
  ASSERT_TRUE(first);
  auto second = prepare_message(root.path(), "p", kCreated, msg("m2"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(std::filesystem::exists(root.file("p.jsonl"))) << "nothing written yet";
  std::thread([&] { ASSERT_TRUE(first->write_and_sync()); }).join();
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);
  spit(root.file("p.jsonl"), slurp(root.file("p.jsonl")) + "{\"torn");
  ASSERT_TRUE(second->write_and_sync());
  EXPECT_EQ(slurp(root.file("p.jsonl")),
            header("p") + "\n" + line(msg("m1")) + "\n{\"torn\n" + line(msg("m2")) + "\n");

  auto third = prepare_message(root.path(), "p", kCreated, msg("m3"));
  ASSERT_TRUE(third);
  faults.fail(platform::FileOp::kSync, EIO);
  auto r = third->write_and_sync();
  faults.heal();
  ASSERT_FALSE(r);
  const std::string path = root.file("p.jsonl").string();
  EXPECT_EQ(r.error().message, "append transcript " + path);
  ASSERT_EQ(r.error().causes.size(), 2u);
  EXPECT_EQ(r.error().causes[0], "flush " + path);

  auto bad = prepare_message(root.path(), "../x", kCreated, msg("m"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid session id: \"../x\"");
}

TEST(UpdateMessage, MissingTranscriptOrMessage) {
  TempRoot root;
  auto r = update_message(root.path(), "none", msg("m"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(root.file("none.jsonl")));

  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  const std::string before = slurp(root.file("s.jsonl"));
  r = update_message(root.path(), "s", msg("zzz"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(slurp(root.file("s.jsonl")), before);
  EXPECT_FALSE(std::filesystem::exists(root.file("s.jsonl.tmp")));
}

TEST(UpdateMessage, LastLineIsUpdatedByAppend) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b", "v1")));
  const auto ino = inode_of(root.file("s.jsonl"));
  auto r = update_message(root.path(), "s", msg("b", "v2"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(inode_of(root.file("s.jsonl")), ino);
  EXPECT_EQ(slurp(root.file("s.jsonl")), header("s") + "\n" + line(msg("a")) + "\n" +
                                             line(msg("b", "v1")) + "\n" + line(msg("b", "v2")) +
                                             "\n");
  // The same line again leaves the file as it is, byte for byte.
  const std::string now = slurp(root.file("s.jsonl"));
  // (an older version of b still stands above: it is replaced by the rewrite)
  r = update_message(root.path(), "s", msg("b", "v2"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(slurp(root.file("s.jsonl")), header("s") + "\n" + line(msg("a")) + "\n" +
                                             line(msg("b", "v2")) + "\n" + line(msg("b", "v2")) +
                                             "\n");
  const std::string settled = slurp(root.file("s.jsonl"));
  r = update_message(root.path(), "s", msg("b", "v2"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(slurp(root.file("s.jsonl")), settled);
  (void)now;
}

TEST(UpdateMessage, RewriteReplacesEveryLineThroughASyncedTemporary) {
  TempRoot root;
  const std::string content = header("s") + "\r\n" + line(msg("x", "1")) + "\r\n" + "not json\n" +
                              line(msg("a")) + "\n" + line(msg("x", "2")) + "\n" + line(msg("z")) +
                              "\n" + line(msg("last"));  // no final line feed
  spit(root.file("s.jsonl"), content);
  const auto ino = inode_of(root.file("s.jsonl"));
  test_files::FileFaults faults;
  auto r = update_message(root.path(), "s", msg("x", "new"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);
  EXPECT_NE(inode_of(root.file("s.jsonl")), ino);  // a new file moved into place
  EXPECT_FALSE(std::filesystem::exists(root.file("s.jsonl.tmp")));
  EXPECT_EQ(slurp(root.file("s.jsonl")), header("s") + "\n" + line(msg("x", "new")) + "\n" +
                                             "not json\n" + line(msg("a")) + "\n" +
                                             line(msg("x", "new")) + "\n" + line(msg("z")) + "\n" +
                                             line(msg("last")) + "\n");
}

TEST(UpdateMessage, LongLastLineTakesTheRewritePath) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("big", std::string(70000, 'x'))));
  const auto ino = inode_of(root.file("s.jsonl"));
  auto r = update_message(root.path(), "s", msg("big", "small"));
  ASSERT_TRUE(r && *r);
  EXPECT_NE(inode_of(root.file("s.jsonl")), ino);
  EXPECT_EQ(slurp(root.file("s.jsonl")),
            header("s") + "\n" + line(msg("a")) + "\n" + line(msg("big", "small")) + "\n");
}

TEST(UpdateMessage, RewriteDropsTheCachedLayout) {
  TempRoot root;
  sessions::invalidate_transcript_layout("s");
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("m" + std::to_string(i))));
  }
  ASSERT_TRUE(sessions::session_layout(root.path(), "s"));
  // A longer middle message moves every later line; a stale layout would point into them.
  ASSERT_TRUE(*update_message(root.path(), "s", msg("m1", std::string(500, 'y'))));
  auto layout = sessions::session_layout(root.path(), "s");
  ASSERT_TRUE(layout);
  EXPECT_EQ(*layout, *scan_layout(root.file("s.jsonl"), {}));
  auto all = read_transcript_window_with_layout(root.path(), "s", *layout, 0, std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->messages.size(), 5u);
  EXPECT_EQ(all->messages[1], msg("m1", std::string(500, 'y')));
}

TEST(WriteTranscript, CompactionsFollowAllMessages) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  ASSERT_TRUE(append_compaction(root.path(), "s", kCreated, txtest::compaction("c", "a")));
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("b")));
  auto read = read_transcript_window(root.path(), "s");
  ASSERT_TRUE(read);
  test_files::FileFaults faults;
  ASSERT_TRUE(write_transcript_with_compactions(root.path(), "s", kCreated, read->messages,
                                                read->compactions));
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);
  EXPECT_EQ(slurp(root.file("s.jsonl")),
            header("s") + "\n" + line(msg("a")) + "\n" + line(msg("b")) + "\n" +
                *tagged("compaction", txtest::compaction("c", "a")) + "\n");
  ASSERT_TRUE(write_transcript_with_compactions(root.path(), "n", kCreated, {}, {}));
  EXPECT_EQ(slurp(root.file("n.jsonl")), header("n") + "\n");
}

TEST(WriteTranscript, FailedSyncLeavesTheTranscriptAlone) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("a")));
  const std::string before = slurp(root.file("s.jsonl"));
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kSync, EIO);
  auto r = write_transcript_with_compactions(root.path(), "s", kCreated, {msg("b")}, {});
  faults.heal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "flush " + root.file("s.jsonl.tmp").string());
  EXPECT_EQ(slurp(root.file("s.jsonl")), before);
  // A half-written temporary file would only take room on a device that may be full.
  EXPECT_FALSE(std::filesystem::exists(root.file("s.jsonl.tmp")));
}

TEST(SwapIntoPlace, ReportsTheTarget) {
  TempRoot root;
  auto r = swap_into_place(root.file("missing.tmp"), root.file("target"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "replace " + root.file("target").string());
}

TEST(RemoveSessionFiles, RemovesEverythingButTheLayoutCache) {
  TempRoot root;
  for (const char* name :
       {"s.jsonl", "s.jsonl.tmp", "s.jsonl.before-rewrite", "s.jsonl.unreadable-lines-20261216T000000Z",
        "s.jsonl.unreadable-lines-20261216T000000Z-2", "s.revisions.jsonl", "s.inflight.json",
        "s.inflight.json.tmp", "s.jsonl.layout", "other.jsonl",
        "other.jsonl.unreadable-lines-20261216T000000Z"}) {
    spit(root.file(name), "x");
  }
  txtest::LogCapture log;
  remove_session_files(root.path(), "s");
  remove_session_files(root.path(), "s");  // nothing left: no warnings
  remove_session_files(root.path(), "../other");
  EXPECT_EQ(log.count("transcript cleanup failed"), 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(root.sessions())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.jsonl",
                                             "other.jsonl.unreadable-lines-20261216T000000Z",
                                             "s.jsonl.layout"}));
}

}  // namespace
}  // namespace transcripts

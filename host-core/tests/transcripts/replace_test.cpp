// Transcript rewrites that can be taken back: the earlier file held under its second name until
// kept, put back by a rename, the lines no reader can read found, and leftovers settled.
#include "transcripts/replace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/file_faults.h"
#include "fixture.h"

namespace transcripts {
namespace {

using txtest::msg;
using txtest::slurp;
using txtest::spit;
using txtest::TempRoot;

const char* kStartedAt = "2026-01-01T00:00:00.000Z";

std::vector<std::string> entries(const TempRoot& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root.sessions())) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HoldsUnreadableLines, OnlyLinesTheReadersSkipCount) {
  const std::string message = *tagged("message", msg("m"));
  const std::string compaction = *tagged("compaction", txtest::compaction("c", "m"));
  const std::string head = *header_line("s", kStartedAt);
  struct Case {
    std::string name, content;
    bool unreadable;
  } cases[] = {
      {"readable lines, blank lines, carriage returns", head + "\n\n" + message + "\r\n" + compaction + "\n   \n", false},
      {"a last line without a line feed", head + "\n" + message, false},
      {"not UTF-8", head + "\n{\"type\":\"message\",\"id\":\"caf\xe9\"}\n" + message + "\n", true},
      {"not JSON", head + "\n" + message.substr(0, 20) + "\n", true},
      {"a message the record reader refuses", head + "\n{\"type\":\"message\",\"id\":\"x\"}\n", true},
      {"a compaction it refuses", head + "\n{\"type\":\"compaction\",\"id\":\"x\"}\n", true},
      {"a kind of a newer format", head + "\n{\"type\":\"bookmark\",\"id\":\"x\"}\n", true},
      {"a revision line", head + "\n{\"type\":\"revision\",\"rootUserId\":\"u\"}\n", true},
  };
  for (const auto& c : cases) {
    TempRoot root;
    spit(root.file("s.jsonl"), c.content);
    auto r = holds_unreadable_lines(root.file("s.jsonl"));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.unreadable) << c.name;
  }
  TempRoot root;
  auto missing = holds_unreadable_lines(root.file("none.jsonl"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST(ReplaceTranscript, UndoRenamesTheEarlierFileBackAndKeepRemovesItsSecondName) {
  TempRoot root;
  ASSERT_TRUE(append_message(root.path(), "s", kStartedAt, msg("a")));
  const std::string before = slurp(root.file("s.jsonl"));
  struct stat earlier {};
  ASSERT_EQ(::stat(root.file("s.jsonl").c_str(), &earlier), 0);
  {
    auto r = replace_transcript(root.path(), "s", kStartedAt, {msg("b")}, {});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(entries(root), (std::vector<std::string>{"s.jsonl", "s.jsonl.before-rewrite"}));
    EXPECT_NE(slurp(root.file("s.jsonl")), before);
    // A full device cannot stop the undo: it writes nothing.
    test_files::FileFaults faults;
    faults.fill_device_after(0);
    faults.fail(platform::FileOp::kOpen, ENOSPC);
    ASSERT_TRUE(r->undo());
  }
  EXPECT_EQ(entries(root), (std::vector<std::string>{"s.jsonl"}));
  EXPECT_EQ(slurp(root.file("s.jsonl")), before);
  struct stat back {};
  ASSERT_EQ(::stat(root.file("s.jsonl").c_str(), &back), 0);
  EXPECT_EQ(back.st_ino, earlier.st_ino) << "the very file, not a copy";

  {
    auto r = replace_transcript(root.path(), "s", kStartedAt, {msg("b")}, {});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->keep());
  }
  EXPECT_EQ(entries(root), (std::vector<std::string>{"s.jsonl"}));
  EXPECT_EQ(slurp(root.file("s.jsonl")),
            *header_line("s", kStartedAt) + "\n" + *tagged("message", msg("b")) + "\n");

  // Dropped undecided, it is undone; a transcript that did not exist before is removed.
  { ASSERT_TRUE(replace_transcript(root.path(), "n", kStartedAt, {msg("c")}, {})); }
  EXPECT_EQ(entries(root), (std::vector<std::string>{"s.jsonl"}));
}

TEST(ReplaceTranscript, AFailedStepLeavesNothingBehind) {
  for (auto op : {platform::FileOp::kOpen, platform::FileOp::kWrite, platform::FileOp::kSync,
                  platform::FileOp::kLink, platform::FileOp::kRename}) {
    TempRoot root;
    ASSERT_TRUE(append_message(root.path(), "s", kStartedAt, msg("a")));
    const std::string before = slurp(root.file("s.jsonl"));
    test_files::FileFaults faults;
    faults.fail(op, ENOSPC);
    auto r = replace_transcript(root.path(), "s", kStartedAt, {msg("b")}, {});
    faults.heal();
    ASSERT_FALSE(r) << static_cast<int>(op);
    EXPECT_NE(shown_text(r.error()).find("No space left on device"), std::string::npos)
        << shown_text(r.error());
    EXPECT_EQ(entries(root), (std::vector<std::string>{"s.jsonl"})) << static_cast<int>(op);
    EXPECT_EQ(slurp(root.file("s.jsonl")), before);
  }
}

}  // namespace
}  // namespace transcripts

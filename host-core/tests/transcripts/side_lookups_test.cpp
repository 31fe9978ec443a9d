#include <gtest/gtest.h>

#include "fixture.h"
#include "transcripts/files.h"
#include "transcripts/lookups.h"
#include "transcripts/session_layout.h"
#include "transcripts/side_files.h"

namespace transcripts {
namespace side_lookups_test {

using txtest::append_raw;
using txtest::msg;
using txtest::spit;
using txtest::TempRoot;

const char* kCreated = "2026-01-01T00:00:00.000Z";

TEST(Inflight, ReadRemoveAndList) {
  TempRoot root;
  auto none = read_inflight(root.path(), "s");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  InflightRecord rec{1, "other-session", std::nullopt, "S", msg("r", "partial", "assistant")};
  ASSERT_TRUE(write_inflight(root.path(), "s", rec));
  auto got = read_inflight(root.path(), "s");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, rec);  // sessionId is not compared with the file's id

  txtest::LogCapture log;
  spit(
      root.file("v2.inflight.json"),
      R"({"schema":2,"sessionId":"v2","savedAt":"S","message":{"id":"a","role":"assistant","blocks":[],"createdAt":"T"}})");
  got = read_inflight(root.path(), "v2");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(log.count("skipping invalid inflight checkpoint"), 0);
  spit(root.file("broken.inflight.json"), "{\"schema\":1,");
  got = read_inflight(root.path(), "broken");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(log.count("skipping invalid inflight checkpoint"), 1);

  spit(root.file(".inflight.json"), "x");
  spit(root.file("a.b.inflight.json"), "x");
  spit(root.file("c.inflight.json.tmp"), "x");
  spit(root.file("d.jsonl"), "x");
  auto list = list_inflight_sessions(root.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"broken", "s", "v2"}));

  ASSERT_TRUE(remove_inflight(root.path(), "s"));
  ASSERT_TRUE(remove_inflight(root.path(), "s"));  // missing is fine
  EXPECT_FALSE(std::filesystem::exists(root.file("s.inflight.json")));

  TempRoot empty;
  auto nothing = list_inflight_sessions(empty.path());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(Revisions, NewestLineForThePairWins) {
  TempRoot root;
  auto none = read_revision(root.path(), "s", "u", 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  RevisionRecord first{"u", 1, "T1", {msg("a", "one")}, {{"a", "turn-1"}}};
  RevisionRecord second{"u", 1, "T2", {msg("a", "two")}, {}};
  RevisionRecord other{"u", 2, "T3", {msg("b")}, {}};
  test_files::FileFaults faults;
  ASSERT_TRUE(append_revision(root.path(), "s", first));
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);
  auto r = read_revision(root.path(), "s", "u", 1);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<RevisionRecord>((*r)->record), first);
  EXPECT_EQ((*r)->turns().at("a"), "turn-1");

  ASSERT_TRUE(append_revision(root.path(), "s", second));
  ASSERT_TRUE(append_revision(root.path(), "s", other));
  r = read_revision(root.path(), "s", "u", 1);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<RevisionRecord>((*r)->record), second);

  ASSERT_TRUE(append_live_revision(root.path(), "s", LiveRevisionRecord{"u", 1, "T4"}));
  r = read_revision(root.path(), "s", "u", 1);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->is_live());
  EXPECT_TRUE((*r)->turns().empty());

  r = read_revision(root.path(), "s", "u", 2);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<RevisionRecord>((*r)->record), other);
  r = read_revision(root.path(), "s", "nobody", 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Revisions, LightScanRules) {
  TempRoot root;
  RevisionRecord good{"u", 3, "T", {msg("a")}, {}};
  ASSERT_TRUE(append_revision(root.path(), "s", good));
  const auto path = root.file("s.revisions.jsonl");
  // A newer match that the record reader rejects: the older one is answered.
  append_raw(path, R"({"type":"revision","rootUserId":"u","revisionIndex":3,"messages":"x"})"
                   "\n");
  // revisionIndex as text never matches; a nested rootUserId does not count.
  append_raw(
      path,
      R"({"type":"revision","rootUserId":"u","revisionIndex":"3","createdAt":"T","messages":[]})"
      "\n");
  append_raw(
      path,
      R"({"type":"revision","x":{"rootUserId":"u"},"rootUserId":"v","revisionIndex":3,"createdAt":"T","messages":[]})"
      "\n");
  // A last line without its line feed is never used, even when it matches.
  append_raw(path,
             R"({"type":"revision_live","rootUserId":"u","revisionIndex":3,"createdAt":"T"})");
  auto r = read_revision(root.path(), "s", "u", 3);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<RevisionRecord>((*r)->record), good);
  // Once the torn line is closed by the next append, the appended line is read.
  ASSERT_TRUE(append_live_revision(root.path(), "s", LiveRevisionRecord{"u", 3, "T9"}));
  r = read_revision(root.path(), "s", "u", 3);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<LiveRevisionRecord>((*r)->record).created_at, "T9");
}

// A damaged revisions line (not UTF-8, binary junk) costs that line: the lines around it and
// those appended later are read, and the warning names the file and the line.
TEST(Revisions, ADamagedLineCostsOnlyItself) {
  for (const std::string& damage : {std::string("{\"type\":\"revision\",\"rootUserId\":\"\xff\"}\n"),
                                     std::string("\x00\xfe\xff junk \xc3\n", 11)}) {
    TempRoot root;
    txtest::LogCapture log;
    RevisionRecord first{"u", 1, "T", {msg("a")}, {}};
    ASSERT_TRUE(append_revision(root.path(), "s", first));
    const auto path = root.file("s.revisions.jsonl");
    append_raw(path, damage);
    RevisionRecord second{"u", 2, "T", {msg("b")}, {}};
    ASSERT_TRUE(append_revision(root.path(), "s", second));
    auto r1 = read_revision(root.path(), "s", "u", 1);
    ASSERT_TRUE(r1 && *r1) << (r1 ? "none" : r1.error().message);
    EXPECT_EQ(std::get<RevisionRecord>((*r1)->record), first);
    auto r2 = read_revision(root.path(), "s", "u", 2);
    ASSERT_TRUE(r2 && *r2);
    EXPECT_EQ(std::get<RevisionRecord>((*r2)->record), second);
    EXPECT_NE(log.text().find("path=" + path.string() + " line=2"), std::string::npos)
        << log.text();
  }
}

class Lookups : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions::invalidate_transcript_layout("s");
    MessageRecord call = msg("a1", "calling", "assistant");
    call.blocks = json::Value::array({{{"type", "tool_call"}, {"callId", "call-1"}}});
    MessageRecord result = msg("t1", "out", "tool");
    result.blocks = json::Value::array({{{"type", "tool_call"}, {"callId", "call-1"}}});
    MessageRecord later = result;
    later.id = "t2";
    later.blocks =
        json::Value::array({{{"type", "text"}}, {{"type", "tool_call"}, {"callId", "call-1"}}});
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("first")));
    ASSERT_TRUE(append_compaction(root.path(), "s", kCreated,
                                  txtest::compaction("only-compaction", "first")));
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, call));
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, result));
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, later));
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("q\"uote")));
    ASSERT_TRUE(append_message(root.path(), "s", kCreated, msg("first", "updated")));
    append_raw(root.file("s.jsonl"),
               R"({"type":"message","id":"x","role":"tool","blocks":["call-2"],"createdAt":"T"})"
               "\n"
               R"({"type":"message","id":"y","role":"tool","blocks":[{"callId":"call-3"}]})"
               "\n");
    auto l = sessions::session_layout(root.path(), "s");
    ASSERT_TRUE(l);
    layout = *l;
  }
  TempRoot root;
  TranscriptLayout layout;
};

TEST_F(Lookups, MessagePositions) {
  auto p = find_message_position(root.path(), "s", layout, "a1");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, 1u);
  p = find_message_position(root.path(), "s", layout, "first");  // stored twice: the later one
  ASSERT_TRUE(p && *p);
  EXPECT_EQ(**p, 5u);
  p = find_message_position(root.path(), "s", layout, "nope");
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
  EXPECT_FALSE(find_message_position(root.path(), "missing", TranscriptLayout{}, "a1"));
}

TEST_F(Lookups, ContainsId) {
  EXPECT_TRUE(*transcript_contains_id(root.path(), "s", "t2"));
  EXPECT_TRUE(*transcript_contains_id(root.path(), "s", "q\"uote"));  // no substring pre-filter
  EXPECT_FALSE(*transcript_contains_id(root.path(), "s", "only-compaction"));
  EXPECT_FALSE(*transcript_contains_id(root.path(), "s", "s"));  // the header's sessionId
  EXPECT_FALSE(*transcript_contains_id(root.path(), "missing", "t2"));
}

TEST_F(Lookups, ToolCalls) {
  auto r = read_tool_call(root.path(), "s", layout.messages, "call-1");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->id, "t2");  // the newest tool message, never the assistant's call
  r = read_tool_call(root.path(), "s", layout.messages, "call-2");  // a string block: passed over
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto bad = read_tool_call(root.path(), "s", layout.messages, "call-3");
  ASSERT_FALSE(bad);  // matches the light record, breaks the full one
  EXPECT_NE(bad.error().message.find("missing field `createdAt`"), std::string::npos);
  r = read_tool_call(root.path(), "s", {}, "call-1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(ListTranscripts, OnlyTranscriptFilesCount) {
  TempRoot root;
  for (const char* name : {"b.jsonl", "a.jsonl", "a.revisions.jsonl", "a.jsonl.tmp",
                           "a.jsonl.layout", ".jsonl", "x.y.jsonl", "c.inflight.json"}) {
    spit(root.file(name), "");
  }
  auto list = list_transcript_sessions(root.path());
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{"a", "b"}));
}

}  // namespace side_lookups_test
}  // namespace transcripts

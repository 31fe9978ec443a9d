#include "transcripts/records.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace transcripts {
namespace {

using txtest::msg;

TEST(RecordLines, MessageLineIsByteExact) {
  auto line = tagged("message", msg("m1"));
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      R"({"type":"message","id":"m1","role":"user","blocks":[{"text":"hello","type":"text"}],)"
      R"("createdAt":"2026-01-02T03:04:05.678Z"})");

  MessageRecord full = msg("t1", "out", "tool");
  full.tool_name = "Bash";
  full.is_error = true;
  full.meta = json::Value{{"status", "done"}, {"a", 1}};
  line = tagged("message", full);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"message","id":"t1","role":"tool","toolName":"Bash","isError":true,)"
                   R"("blocks":[{"text":"out","type":"text"}],"meta":{"a":1,"status":"done"},)"
                   R"("createdAt":"2026-01-02T03:04:05.678Z"})");
}

TEST(RecordLines, EscapesOnlyQuotesBackslashesAndControls) {
  MessageRecord m = msg("e");
  m.id = "q\"b\\c\n\t\b\f\r\x01\x1f\x7f \xc3\xa9/";
  m.blocks = nullptr;
  auto line = tagged("message", m);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, std::string(R"({"type":"message","id":"q\"b\\c\n\t\b\f\r\u0001\u001f)") +
                       "\x7f \xc3\xa9/" +
                       R"(","role":"user","blocks":null,"createdAt":"2026-01-02T03:04:05.678Z"})");
  auto back = read_message_record(*line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(RecordLines, OtherRecordsAreByteExact) {
  auto header = header_line("s-1", "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(header);
  EXPECT_EQ(
      *header,
      R"({"type":"session","schema":1,"sessionId":"s-1","createdAt":"2026-01-01T00:00:00.000Z"})");

  CompactionRecord c = txtest::compaction("c1", "m9");
  EXPECT_EQ(*tagged("compaction", c),
            R"({"type":"compaction","id":"c1","summary":"summary of m9","throughMessageId":"m9",)"
            R"("tokensBefore":1234,"createdAt":"2026-01-02T03:04:05.678Z"})");
  c.first_kept_message_id = "m2";
  c.usage = json::Value{{"out", 2}, {"in", 1}};
  c.retained_tail = json::Value::array({1});
  c.details = "d";
  c.provider_id = "p";
  c.model_id = "mod";
  EXPECT_EQ(*tagged("compaction", c),
            R"({"type":"compaction","id":"c1","summary":"summary of m9","firstKeptMessageId":"m2",)"
            R"("throughMessageId":"m9","tokensBefore":1234,"usage":{"in":1,"out":2},)"
            R"("retainedTail":[1],"details":"d","providerId":"p","modelId":"mod",)"
            R"("createdAt":"2026-01-02T03:04:05.678Z"})");

  RevisionRecord r{"u1", 3, "T", {msg("a")}, {}};
  EXPECT_EQ(*tagged("revision", r),
            R"({"type":"revision","rootUserId":"u1","revisionIndex":3,"createdAt":"T","messages":)"
            R"([{"id":"a","role":"user","blocks":[{"text":"hello","type":"text"}],)"
            R"("createdAt":"2026-01-02T03:04:05.678Z"}]})");
  r.turns = {{"a", "turn-1"}};
  EXPECT_TRUE(tagged("revision", r)->ends_with(R"(],"turns":{"a":"turn-1"}})"));

  EXPECT_EQ(*tagged("revision_live", LiveRevisionRecord{"u1", -2, "T"}),
            R"({"type":"revision_live","rootUserId":"u1","revisionIndex":-2,"createdAt":"T"})");

  InflightRecord in{1, "s1", std::nullopt, "S", msg("x", "hi", "assistant")};
  EXPECT_EQ(*to_json_text(in),
            R"({"schema":1,"sessionId":"s1","savedAt":"S","message":{"id":"x","role":"assistant",)"
            R"("blocks":[{"text":"hi","type":"text"}],"createdAt":"2026-01-02T03:04:05.678Z"}})");
  in.turn_id = "t";
  EXPECT_TRUE(to_json_text(in)->starts_with(R"({"schema":1,"sessionId":"s1","turnId":"t",)"));
}

TEST(RecordLines, TagBodySplicesTheKindInFront) {
  EXPECT_EQ(*tag_body("x", "{}"), R"({"type":"x"})");
  EXPECT_EQ(*tag_body("x", R"({"a":1})"), R"({"type":"x","a":1})");
  for (std::string_view bad : {"", "{", "[]", "1", "{\"a\":1"}) {
    auto r = tag_body("x", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "line body must be an object");
  }
}

TEST(RecordRoundTrip, EveryRecordReadsBackEqual) {
  MessageRecord m = msg("m", "t\xc3\xa9xt");
  m.meta = json::Value{{"n", 1.0}, {"u", 18446744073709551615ULL}, {"neg", -3}};
  auto line = tagged("message", m);
  auto back = read_message_record(*line);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, m);
  EXPECT_EQ(*tagged("message", *back), *line);  // the float stays 1.0

  CompactionRecord c = txtest::compaction("c", "m");
  c.details = json::Value{{"k", json::Value::array({nullptr, true})}};
  EXPECT_EQ(*read_compaction_record(*tagged("compaction", c)), c);

  RevisionRecord r{"u", 7, "T", {msg("a"), msg("b")}, {{"a", "t1"}, {"b", "t2"}}};
  EXPECT_EQ(*read_revision_record(*tagged("revision", r)), r);
  LiveRevisionRecord l{"u", 7, "T"};
  EXPECT_EQ(*read_live_revision_record(*tagged("revision_live", l)), l);
  InflightRecord in{1, "s", "turn", "S", msg("x")};
  EXPECT_EQ(*read_inflight_record(*to_json_text(in)), in);
}

struct ReaderCase {
  const char* name;
  std::string text;
  const char* error;  // substring of the rejection, or nullptr for success
};

TEST(RecordReader, MessageRules) {
  const std::string tail = R"("createdAt":"T"})";
  const std::vector<ReaderCase> cases = {
      {"missing blocks", R"({"id":"a","role":"r",)" + tail, "missing field `blocks`"},
      {"blocks null is a value", R"({"id":"a","role":"r","blocks":null,)" + tail, nullptr},
      {"snake case skipped", R"({"id":"a","role":"r","blocks":[],"created_at":"T"})",
       "missing field `createdAt`"},
      {"duplicate known key", R"({"id":"a","id":"b","role":"r","blocks":[],)" + tail,
       "duplicate field `id`"},
      {"duplicate unknown key", R"({"x":1,"x":2,"id":"a","role":"r","blocks":[],)" + tail, nullptr},
      {"isError as text", R"({"id":"a","role":"r","isError":"yes","blocks":[],)" + tail,
       "invalid type: string \"yes\", expected"},
      {"type key skipped", R"({"type":"message","id":"a","role":"r","blocks":[],)" + tail, nullptr},
      {"trailing text", R"({"id":"a","role":"r","blocks":[],)" + tail + "x",
       "trailing characters at line 1 column"},
      {"trailing white space", R"({"id":"a","role":"r","blocks":[],)" + tail + " \t\r\n", nullptr},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct MessageRecord"},
      {"id as number", R"({"id":5,"role":"r","blocks":[],)" + tail, "invalid type"},
      {"role null", R"({"id":"a","role":null,"blocks":[],)" + tail, "invalid type: null"},
      {"skipped value must be well formed", R"({"x":[1,,],"id":"a","role":"r","blocks":[],)" + tail,
       "at line 1 column"},
  };
  for (const auto& c : cases) {
    auto r = read_message_record(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.name << ": " << r.error().message;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    }
  }
}

TEST(RecordReader, NullAndDefaultsAreNotWrittenBack) {
  auto r = read_message_record(
      R"({"id":"a","role":"r","toolName":null,"isError":false,"blocks":null,"meta":null,"createdAt":"T"})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->tool_name);
  EXPECT_FALSE(r->meta);
  EXPECT_TRUE(r->blocks.is_null());
  EXPECT_EQ(*to_json_text(*r), R"({"id":"a","role":"r","blocks":null,"createdAt":"T"})");
}

TEST(RecordReader, CompactionAndRevisionRules) {
  const std::string head = R"({"id":"c","summary":"s","throughMessageId":"m","createdAt":"T",)";
  EXPECT_FALSE(read_compaction_record(head + R"("tokensBefore":1.5})"));
  EXPECT_FALSE(read_compaction_record(head + R"("tokensBefore":1e3})"));
  EXPECT_FALSE(read_compaction_record(head + R"("tokensBefore":9223372036854775808})"));
  auto neg = read_compaction_record(head + R"("tokensBefore":-5})");
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->tokens_before, -5);

  auto rev = read_revision_record(
      R"({"rootUserId":"u","revisionIndex":1,"createdAt":"T","messages":[],"turns":{}})");
  ASSERT_TRUE(rev);
  EXPECT_TRUE(rev->turns.empty());
  EXPECT_EQ(
      *tagged("revision", *rev),
      R"({"type":"revision","rootUserId":"u","revisionIndex":1,"createdAt":"T","messages":[]})");
  auto bad = read_revision_record(
      R"({"rootUserId":"u","revisionIndex":1,"createdAt":"T","messages":[{"id":"a"}]})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("missing field `role`"), std::string::npos);
  EXPECT_FALSE(read_revision_record(
      R"({"rootUserId":"u","revisionIndex":1,"createdAt":"T","messages":[],"turns":{"a":1}})"));

  auto schema2 = read_inflight_record(
      R"({"schema":2,"sessionId":"s","savedAt":"S","message":{"id":"a","role":"assistant","blocks":[],"createdAt":"T"}})");
  ASSERT_TRUE(schema2);
  EXPECT_EQ(schema2->schema, 2);
}

TEST(RecordReader, CompactionFromValueHasNoPosition) {
  json::Value v = {{"id", "c"},         {"summary", "s"},   {"throughMessageId", "m"},
                   {"tokensBefore", 3}, {"createdAt", "T"}, {"usage", nullptr}};
  auto c = compaction_from_json(v);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->usage);
  EXPECT_EQ(compaction_to_json(*c), json::Value({{"id", "c"},
                                                 {"summary", "s"},
                                                 {"throughMessageId", "m"},
                                                 {"tokensBefore", 3},
                                                 {"createdAt", "T"}}));
  v.erase("summary");
  auto bad = compaction_from_json(v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "missing field `summary`");
  EXPECT_EQ(compactions_to_json({}), json::Value::array());
}

json::Value nested(int levels) {
  json::Value v = 1;
  for (int i = 0; i < levels; ++i) v = json::Value::array({v});
  return v;
}

// Records nested deeper than the readers accept would be stored and then dropped by every
// later read, so the writers refuse them.
TEST(RecordDepth, WritersRefuseWhatReadersWouldReject) {
  MessageRecord m = msg("d");
  m.meta = nested(126);  // the record is level 1, so this reaches level 127
  auto line = tagged("message", m);
  ASSERT_TRUE(line);
  EXPECT_TRUE(read_message_record(*line));

  m.meta = nested(127);
  EXPECT_FALSE(tagged("message", m));
  m.meta = nested(200);
  auto refused = tagged("message", m);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("nests deeper"), std::string::npos);

  // Nested messages lose the levels of their containers.
  MessageRecord inner = msg("i");
  inner.blocks = nested(124);
  EXPECT_TRUE(read_revision_record(*tagged("revision", RevisionRecord{"u", 1, "T", {inner}, {}})));
  inner.blocks = nested(125);
  EXPECT_FALSE(tagged("revision", RevisionRecord{"u", 1, "T", {inner}, {}}));
  InflightRecord in{1, "s", std::nullopt, "S", msg("x")};
  in.message.blocks = nested(125);
  EXPECT_TRUE(read_inflight_record(*to_json_text(in)));
  in.message.blocks = nested(126);
  EXPECT_FALSE(to_json_text(in));

  // A line that some other program wrote 200 levels deep is rejected by the reader.
  std::string deep =
      R"({"id":"a","role":"r","blocks":[],"createdAt":"T","meta":)" + nested(200).dump() + "}";
  auto r = read_message_record(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace transcripts

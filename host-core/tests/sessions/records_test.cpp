// The session and message records: JSON writers (keys, omissions, nulls) and the strict readers
// in both forms, with their fixed failure texts.
#include "sessions/records.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "json/writer.h"

namespace sessions_test {
namespace {

using sessions::MessageUsage;
using sessions::SessionSummary;
using sessions::UiMessage;

// A positional UiMessage with `total` elements: the required fields in place, nulls elsewhere.
std::string ui_array(int total) {
  std::string out = R"(["m1","user","hi")";
  int written = 3;
  auto add = [&](const std::string& piece) {
    if (written < total) {
      out += piece;
      ++written;
    }
  };
  for (int i = 3; i < 9; ++i) add(",null");
  add(R"(,"2026-01-01T00:00:00.000Z")");
  while (written < total) add(",null");
  return out + "]";
}

TEST(SessionSummaryJson, WritesAllTwelveKeysWithNullsInAscendingOrder) {
  SessionSummary s;
  s.id = "s1";
  s.title = "T";
  s.mode = "agent";
  s.updated_at = "2026-01-01T00:00:00.000Z";
  s.created_at = "2026-01-01T00:00:00.000Z";
  EXPECT_EQ(json::to_compact(sessions::summary_to_json(s)),
            R"({"createdAt":"2026-01-01T00:00:00.000Z","id":"s1","messageCount":0,)"
            R"("mode":"agent","modelId":null,"permissionMode":"inherit","projectPath":null,)"
            R"("providerId":null,"scheduledRun":false,"thinkingLevel":"off","title":"T",)"
            R"("updatedAt":"2026-01-01T00:00:00.000Z"})");
}

TEST(SessionSummaryJson, ReaderTable) {
  const std::string base = R"("id":"s","title":"t","mode":"plan","updatedAt":"u","createdAt":"c")";
  struct Case {
    std::string value;
    std::string error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"{" + base + "}", ""},
      {"{" + base + R"(,"projectPath":null,"modelId":"m","extra":[1,2]})", ""},
      {R"({"id":"s","title":"t","mode":"plan","updatedAt":"u"})", "missing field `createdAt`"},
      {"{" + base + R"(,"thinkingLevel":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"scheduledRun":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"messageCount":null})", "invalid type: null, expected i64"},
      {"{" + base + R"(,"messageCount":12.5})",
       "invalid type: floating point `12.5`, expected i64"},
      {R"(["s","t",3,null,null,null,"agent","low","ask","u","c",true])", ""},
      {R"(["s","t",3,null,null,null,"agent","low","ask","u","c"])", ""},
      {R"(["s","t",3,null,null,null,"agent","low","ask","u"])",
       "invalid length 10, expected struct SessionSummary with 12 elements"},
      {R"(["s","t"])", "invalid length 3, expected struct SessionSummary with 12 elements"},
      {R"(["s","t",3,null,null,null,"agent","low","ask","u","c",true,1])",
       "invalid length 13, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct SessionSummary"},
  };
  for (const auto& c : cases) {
    auto r = sessions::read_session_summary(J(c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.value << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.value;
    }
  }
}

TEST(SessionSummaryJson, MissingDefaultsAndShortArrayFillIn) {
  auto r = sessions::read_session_summary(
      J(R"({"id":"s","title":"t","mode":"goal","updatedAt":"u","createdAt":"c"})"));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->message_count, 0);
  EXPECT_EQ(r->thinking_level, "off");
  EXPECT_EQ(r->permission_mode, "inherit");
  EXPECT_FALSE(r->scheduled_run);
  EXPECT_FALSE(r->project_path || r->model_id || r->provider_id);

  auto a =
      sessions::read_session_summary(J(R"(["s","t",3,"/p","m","pr","agent","low","ask","u","c"])"));
  ASSERT_TRUE(a) << error_of(a);
  EXPECT_EQ(a->project_path, "/p");
  EXPECT_EQ(a->provider_id, "pr");
  EXPECT_EQ(a->thinking_level, "low");
  EXPECT_FALSE(a->scheduled_run);
  // Written back and read again, a summary is unchanged.
  auto again = sessions::read_session_summary(sessions::summary_to_json(*a));
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ(*again, *a);
}

TEST(UiMessageJson, ReaderTable) {
  const std::string req = R"("id":"m","role":"user","content":"c","createdAt":"t")";
  struct Case {
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{" + req + "}", ""},
      {"{" + req + R"(,"command":null,"usage":null,"toolArgs":null})", ""},
      {R"({"id":"m","role":"user","content":"c","CreatedAt":"t"})", "missing field `createdAt`"},
      {R"({"id":"m","role":"user","content":"c","created_at":"t"})", "missing field `createdAt`"},
      {R"({"id":"m","role":"user","createdAt":"t"})", "missing field `content`"},
      {"{" + req + R"(,"responseDurationMs":12.5})",
       "invalid type: floating point `12.5`, expected i64"},
      {"{" + req + R"(,"revisionCount":"3"})", "invalid type: string \"3\", expected i64"},
      {"{" + req + R"(,"toolDurationMs":1e3})",
       "invalid type: floating point `1000.0`, expected i64"},
      {"{" + req + R"(,"skillMentions":[{"start":-1,"end":2,"id":"k"}]})",
       "invalid value: integer `-1`, expected u64"},
      {"{" + req + R"(,"skillMentions":[[0,2,"k"]]})", ""},
      {"{" + req + R"(,"skillMentions":[[0,2]]})",
       "invalid length 2, expected struct SkillMention with 3 elements"},
      {"{" + req + R"(,"skillMentions":{"start":0}})", "invalid type: map, expected a sequence"},
      {"{" + req + R"(,"attachments":[{"kind":"file","name":"n"}]})", "missing field `ref`"},
      {"{" + req + R"(,"attachments":[["file","n","r",null,null,null,null]]})", ""},
      {"{" + req + R"(,"attachments":[["file","n","r",null,null,null]]})",
       "invalid length 6, expected struct MessageAttachment with 7 elements"},
      {"{" + req + R"(,"usage":[1,2,3]})", "invalid type: sequence, expected struct MessageUsage"},
      {"{" + req + R"(,"usage":{"inputTokens":1,"outputTokens":2}})",
       "missing field `totalTokens`"},
      {"{" + req + R"(,"steering":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {ui_array(34), ""},
      {ui_array(33), ""},
      {ui_array(32), ""},
      {ui_array(31), "invalid length 31, expected struct UiMessage with 34 elements"},
      {ui_array(5), "invalid length 9, expected struct UiMessage with 34 elements"},
      {ui_array(3), "invalid length 9, expected struct UiMessage with 34 elements"},
      {R"(["m1","user"])", "invalid length 2, expected struct UiMessage with 34 elements"},
      {ui_array(34).substr(0, ui_array(34).size() - 1) + ",null]",
       "invalid length 35, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct UiMessage"},
  };
  for (const auto& c : cases) {
    auto r = sessions::read_ui_message(J(c.value));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.value << ": " << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.value;
    }
  }
}

TEST(UiMessageJson, ArrayWithNullsReadsLikeTheFourRequiredKeys) {
  auto from_array = sessions::read_ui_message(J(ui_array(34)));
  auto from_object = sessions::read_ui_message(
      J(R"({"id":"m1","role":"user","content":"hi","createdAt":"2026-01-01T00:00:00.000Z"})"));
  ASSERT_TRUE(from_array && from_object);
  EXPECT_EQ(*from_array, *from_object);
  EXPECT_EQ(sessions::to_json(*from_array).size(), 4u);

  // 32 elements reach agentName; hostedSearch and modelSystem are absent.
  std::string a32 = ui_array(32);
  a32 = a32.substr(0, a32.size() - 5) + R"("bot"])";
  auto short_form = sessions::read_ui_message(J(a32));
  ASSERT_TRUE(short_form) << error_of(short_form);
  EXPECT_EQ(short_form->agent_name, "bot");
  EXPECT_FALSE(short_form->hosted_search || short_form->model_system);
}

TEST(UiMessageJson, ListReaderNeedsAnArrayAndFailsOnTheFirstBadElement) {
  EXPECT_EQ(error_of(sessions::read_ui_messages(J("{}"))),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(error_of(sessions::read_ui_messages(J("null"))),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of(sessions::read_ui_messages(J(R"([{"id":"a","role":"r","content":"",)"
                                                  R"("createdAt":"t"},{"id":"b"}])"))),
            "missing field `role`");
  auto two = sessions::read_ui_messages(J("[" + ui_array(32) + "," + ui_array(34) + "]"));
  ASSERT_TRUE(two) << error_of(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST(UiMessageJson, WriterKeepsKeysSortedAndLeavesAbsentFieldsOut) {
  auto m = sessions::read_ui_message(
      J(R"({"toolCallId":"c","toolArgs":{"z":1,"a":{"y":2,"b":3}},"createdAt":"t",)"
        R"("content":"x","agentName":"a","role":"tool","id":"m","command":null,)"
        R"("error":{"k":null},"steering":false})"));
  ASSERT_TRUE(m) << error_of(m);
  EXPECT_FALSE(m->command);
  EXPECT_EQ(json::to_compact(sessions::to_json(*m)),
            R"({"agentName":"a","content":"x","createdAt":"t","error":{"k":null},"id":"m",)"
            R"("role":"tool","steering":false,"toolArgs":{"a":{"b":3,"y":2},"z":1},)"
            R"("toolCallId":"c"})");

  UiMessage held_null;
  held_null.id = "n";
  held_null.role = "assistant";
  held_null.created_at = "t";
  held_null.session_message = json::Value(nullptr);
  EXPECT_EQ(json::to_compact(sessions::to_json(held_null)),
            R"({"content":"","createdAt":"t","id":"n","role":"assistant","sessionMessage":null})");
}

TEST(MessageUsageJson, FurtherKeysTravelAtTheTopLevel) {
  auto u = sessions::read_message_usage(
      J(R"({"totalTokens":3,"zeta":{"b":1,"a":[true]},"inputTokens":1,"outputTokens":2,)"
        R"("cacheReadTokens":null,"alpha":"x"})"));
  ASSERT_TRUE(u) << error_of(u);
  EXPECT_FALSE(u->cache_read_tokens);
  ASSERT_EQ(u->extra.size(), 2u);
  EXPECT_EQ(u->extra.begin()->first, "alpha");
  EXPECT_EQ(json::to_compact(sessions::to_json(*u)),
            R"({"alpha":"x","inputTokens":1,"outputTokens":2,"totalTokens":3,)"
            R"("zeta":{"a":[true],"b":1}})");

  struct Case {
    std::string value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"inputTokens":1,"outputTokens":2})", "missing field `totalTokens`"},
      {R"({"outputTokens":2,"totalTokens":2})", "missing field `inputTokens`"},
      {R"({"inputTokens":null,"outputTokens":2,"totalTokens":2})",
       "invalid type: null, expected i64"},
      {R"({"inputTokens":1,"outputTokens":2,"totalTokens":2,"reasoningTokens":0.5})",
       "invalid type: floating point `0.5`, expected i64"},
      {"[1,2,3]", "invalid type: sequence, expected struct MessageUsage"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(sessions::read_message_usage(J(c.value))), c.error);

  // A parsed value cannot repeat a key; read from text, a repeated count is refused and a
  // repeated further key keeps its last value.
  EXPECT_EQ(error_of(json::read_as<MessageUsage>(
                R"({"inputTokens":1,"outputTokens":2,"inputTokens":1,"totalTokens":2})")),
            "duplicate field `inputTokens` at line 1 column 48");
  auto repeated = json::read_as<MessageUsage>(
      R"({"x":1,"inputTokens":1,"outputTokens":2,"totalTokens":3,"x":2})");
  ASSERT_TRUE(repeated) << error_of(repeated);
  EXPECT_EQ(repeated->extra.at("x"), 2);
  EXPECT_EQ(error_of(json::read_record<UiMessage>(
                R"({"id":"m","role":"user","content":"c","createdAt":"t","id":"x"})")),
            "duplicate field `id` at line 1 column 59");
}

TEST(SessionDetailJson, OptionalListsAndWindowFields) {
  sessions::SessionDetail d;
  d.summary.id = "s";
  d.summary.mode = "agent";
  json::Value bare = sessions::to_json(d);
  EXPECT_EQ(bare.size(), 13u);
  EXPECT_EQ(bare["messages"], json::Value::array());
  for (const char* key : {"planHistory", "compaction", "compactions", "navigationParent",
                          "messageStart", "messageEnd", "hasMoreAfter", "hasMoreBefore"})
    EXPECT_FALSE(bare.contains(key)) << key;

  transcripts::CompactionRecord c1, c2;
  c1.id = "c1";
  c1.through_message_id = "m1";
  c2.id = "c2";
  c2.through_message_id = "m2";
  c2.tokens_before = 9;
  d.compactions = {c1, c2};
  d.compaction = c2;
  d.message_start = 0;
  d.message_end = 0;
  d.has_more_after = false;
  d.has_more_before = false;
  json::Value full = sessions::to_json(d);
  EXPECT_EQ(full["compaction"], full["compactions"][1]);
  EXPECT_EQ(full["compaction"]["id"], "c2");
  EXPECT_EQ(full["messageStart"], 0);
  EXPECT_EQ(full["hasMoreAfter"], false);
  EXPECT_FALSE(full.contains("planHistory"));
}

}  // namespace
}  // namespace sessions_test

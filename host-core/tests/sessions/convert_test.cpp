// Conversion between transcript records and UI messages, the display budgets and the
// model-system check.
#include "sessions/convert.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "json/writer.h"
#include "sessions/display.h"
#include "sessions/model_system.h"

namespace sessions_test {
namespace {

using sessions::record_to_ui;
using sessions::ui_to_record;
using sessions::UiMessage;

transcripts::MessageRecord rec(const std::string& role, const std::string& blocks,
                               std::optional<std::string> meta = std::nullopt) {
  transcripts::MessageRecord r;
  r.id = "m";
  r.role = role;
  r.blocks = J(blocks);
  if (meta) r.meta = J(*meta);
  r.created_at = "t";
  return r;
}

UiMessage with_meta(const std::string& meta) { return record_to_ui(rec("assistant", "[]", meta)); }

TEST(RecordToUi, TextThinkingAndHostedSearchBlocks) {
  auto m = record_to_ui(
      rec("assistant", R"([{"type":"text","text":"Hel"},{"type":"thinking","text":"why"},)"
                       R"({"type":"hostedSearch","type2":1,"q":"x"},{"type":"text","text":"lo"},)"
                       R"({"type":"hostedSearch","q":"second"},{"text":"no type"},7])"));
  EXPECT_EQ(m.content, "Hello");
  EXPECT_EQ(m.thinking, "why");
  EXPECT_EQ(m.hosted_search, J(R"({"q":"x","type2":1})"));
  EXPECT_FALSE(m.attachments);

  auto no_text = record_to_ui(rec("assistant", R"([{"type":"thinking","text":5}])"));
  EXPECT_EQ(no_text.content, "");
  EXPECT_FALSE(no_text.thinking);
  // Blocks that are not an array, and meta that is not an object, read as nothing.
  auto odd = record_to_ui(rec("user", R"({"type":"text","text":"x"})", R"(["status"])"));
  EXPECT_EQ(odd.content, "");
  EXPECT_FALSE(odd.status);
}

TEST(RecordToUi, ToolMessagesShowTheirFirstToolCall) {
  auto r = rec("tool",
               R"([{"type":"text","text":"ignored"},)"
               R"({"type":"tool_call","callId":"c1","text":"done","args":{"path":"a"},)"
               R"("durationMs":12,"status":"ok","completedAt":"t2","result":null},)"
               R"({"type":"tool_call","callId":"c2"},)"
               R"({"type":"attachment","kind":"f","name":"n","ref":"r"}])",
               R"({"modelSystem":{"version":1},"agentName":"sub"})");
  r.tool_name = "Read";
  r.is_error = true;
  auto m = record_to_ui(r);
  EXPECT_EQ(m.content, "done");
  EXPECT_EQ(m.tool_call_id, "c1");
  EXPECT_EQ(m.tool_args, J(R"({"path":"a"})"));
  EXPECT_EQ(m.tool_result, json::Value(nullptr));
  EXPECT_EQ(m.tool_duration_ms, 12);
  EXPECT_EQ(m.tool_status, "ok");
  EXPECT_EQ(m.tool_completed_at, "t2");
  EXPECT_EQ(m.tool_name, "Read");
  EXPECT_EQ(m.is_error, true);
  EXPECT_EQ(m.agent_name, "sub");
  EXPECT_FALSE(m.attachments);
  EXPECT_FALSE(m.model_system);

  // Back to a record: one tool_call block with the name added, no text block.
  auto back = ui_to_record(m);
  EXPECT_FALSE(back.index_text);
  EXPECT_EQ(json::to_compact(back.record.blocks),
            R"([{"args":{"path":"a"},"callId":"c1","completedAt":"t2","durationMs":12,)"
            R"("isError":true,"name":"Read","result":null,"status":"ok","text":"done",)"
            R"("type":"tool_call"}])");
  EXPECT_EQ(back.record.tool_name, "Read");
  EXPECT_TRUE(back.record.is_error);

  // Another role never shows tool fields, even with a stored toolName.
  auto user = rec("user", R"([{"type":"tool_call","callId":"c"}])");
  user.tool_name = "Read";
  auto u = record_to_ui(user);
  EXPECT_FALSE(u.tool_name || u.tool_call_id);
  auto no_call = record_to_ui(rec("tool", "[]"));
  EXPECT_EQ(no_call.content, "");
  EXPECT_FALSE(no_call.tool_call_id);
}

TEST(RecordToUi, AttachmentsNeedKindNameAndRef) {
  auto m = record_to_ui(rec(
      "user",
      R"([{"type":"text","text":""},)"
      R"({"type":"attachment","kind":"file","name":"a.txt","ref":"r1","size":3,"mimeType":"t/p",)"
      R"("text":"abc","inlinePath":"/x"},{"type":"attachment","kind":"file","name":"b"},)"
      R"({"type":"attachment","kind":"file","name":"c","ref":"r3","size":1.5}])"));
  ASSERT_TRUE(m.attachments);
  ASSERT_EQ(m.attachments->size(), 2u);
  EXPECT_EQ((*m.attachments)[0].size, 3);
  EXPECT_EQ((*m.attachments)[0].inline_path, "/x");
  EXPECT_EQ((*m.attachments)[1].ref, "r3");
  EXPECT_FALSE((*m.attachments)[1].size);
}

TEST(RecordToUi, MetadataOfTheWrongFormLeavesFieldsAbsent) {
  EXPECT_FALSE(with_meta(R"({"responseDurationMs":1.5})").response_duration_ms);
  EXPECT_FALSE(with_meta(R"({"responseDurationMs":"15"})").response_duration_ms);
  EXPECT_FALSE(with_meta(R"({"responseDurationMs":9223372036854775808})").response_duration_ms);
  EXPECT_EQ(with_meta(R"({"responseDurationMs":-3})").response_duration_ms, -3);
  EXPECT_EQ(with_meta(R"({"steering":false})").steering, false);
  EXPECT_FALSE(with_meta(R"({"steering":0})").steering);
  EXPECT_EQ(with_meta(R"({"sessionMessage":null})").session_message, json::Value(nullptr));
  EXPECT_EQ(with_meta(R"({"error":{"code":1}})").error, J(R"({"code":1})"));
  EXPECT_FALSE(with_meta(R"({"command":7})").command);
  EXPECT_EQ(with_meta(R"({"command":"/go","status":"streaming"})").status, "streaming");
  EXPECT_FALSE(with_meta(R"({"skillMentions":[{"start":-1,"end":1,"id":"k"}]})").skill_mentions);
  EXPECT_FALSE(with_meta(R"({"skillMentions":{"start":1}})").skill_mentions);
  auto skills = with_meta(R"({"skillMentions":[{"start":0,"end":4,"id":"k"}]})").skill_mentions;
  ASSERT_TRUE(skills);
  EXPECT_EQ((*skills)[0].end, 4u);

  auto usage = with_meta(R"({"usage":{"inputTokens":10,"outputTokens":5,"cacheReadTokens":2.5,)"
                         R"("provider":{"raw":true}}})")
                   .usage;
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->total_tokens, 15);
  EXPECT_FALSE(usage->cache_read_tokens);
  EXPECT_EQ(usage->extra.size(), 1u);
  EXPECT_EQ(usage->extra.at("provider"), J(R"({"raw":true})"));
  EXPECT_EQ(with_meta(R"({"usage":{"inputTokens":1,"outputTokens":2,"totalTokens":9}})")
                .usage->total_tokens,
            9);
  EXPECT_FALSE(with_meta(R"({"usage":{"inputTokens":10}})").usage);
  EXPECT_FALSE(with_meta(R"({"usage":{"inputTokens":10,"outputTokens":"5"}})").usage);
}

TEST(RecordToUi, IsErrorFalseIsAbsent) {
  auto r = rec("tool", "[]");
  EXPECT_FALSE(record_to_ui(r).is_error);
}

UiMessage full_message(const std::string& role) {
  auto m = sessions::read_ui_message(J(
      R"({"id":"m","role":")" + role +
      R"(","content":"body","createdAt":"t","command":"/c",)"
      R"("skillMentions":[{"start":0,"end":2,"id":"s"}],"sessionMessage":{"a":1},)"
      R"("voiceOrigin":{"v":2},"attachments":[{"kind":"f","name":"n","ref":"r","size":4}],)"
      R"("steering":true,"thinking":"hmm","status":"complete","modelId":"mo","providerId":"pr",)"
      R"("usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3,"extra":[1]},)"
      R"("responseDurationMs":10,"responseOutputTokens":2,"error":null,"revisionRootId":"u",)"
      R"("revisionCount":2,"activeRevision":1,"toolName":"Read","toolCallId":"c","toolStatus":"ok",)"
      R"("toolArgs":{"p":1},"toolResult":[1],"toolCompletedAt":"t3","toolDurationMs":5,)"
      R"("isError":false,"parentToolCallId":"pc","nestedParentToolCallId":"npc","agentName":"ag",)"
      R"("hostedSearch":{"type":"mine","q":"x"},"modelSystem":{"version":1}})"));
  EXPECT_TRUE(m) << error_of(m);
  return *m;
}

TEST(UiToRecord, RoundTripsWithTheListedDifferences) {
  // A user message: loses its tool fields and shows no toolName; isError false is absent;
  // hostedSearch loses its own type key.
  UiMessage user = full_message("user");
  auto stored = ui_to_record(user);
  EXPECT_EQ(stored.index_text, "body");
  EXPECT_FALSE(stored.record.is_error);
  EXPECT_EQ(stored.record.tool_name, "Read");
  EXPECT_EQ(json::to_compact(stored.record.blocks),
            R"([{"text":"hmm","type":"thinking"},{"q":"x","type":"hostedSearch"},)"
            R"({"text":"body","type":"text"},{"kind":"f","name":"n","ref":"r","size":4,)"
            R"("type":"attachment"}])");
  UiMessage expected = user;
  expected.tool_name.reset();
  expected.tool_call_id.reset();
  expected.tool_status.reset();
  expected.tool_args.reset();
  expected.tool_result.reset();
  expected.tool_completed_at.reset();
  expected.tool_duration_ms.reset();
  expected.is_error.reset();
  expected.hosted_search = J(R"({"q":"x"})");
  EXPECT_EQ(record_to_ui(stored.record), expected);

  // A tool message: loses attachments, does not show modelSystem (stored all the same).
  UiMessage tool = full_message("tool");
  auto tool_stored = ui_to_record(tool);
  EXPECT_FALSE(tool_stored.index_text);
  EXPECT_EQ(tool_stored.record.meta->at("modelSystem"), J(R"({"version":1})"));
  UiMessage tool_expected = tool;
  tool_expected.attachments.reset();
  tool_expected.model_system.reset();
  tool_expected.is_error.reset();
  tool_expected.hosted_search = J(R"({"q":"x"})");
  EXPECT_EQ(record_to_ui(tool_stored.record), tool_expected);
}

TEST(UiToRecord, EmptyContentStillWritesATextBlockAndNoMetaWhenNothingIsSet) {
  UiMessage m;
  m.id = "u";
  m.role = "user";
  m.created_at = "t";
  sessions::MessageAttachment a;
  a.kind = "f";
  a.name = "a";
  a.ref = "r1";
  sessions::MessageAttachment b = a;
  b.name = "b";
  b.ref = "r2";
  m.attachments = std::vector<sessions::MessageAttachment>{a, b};
  auto stored = ui_to_record(m);
  EXPECT_FALSE(stored.record.meta);
  EXPECT_EQ(stored.index_text, "");
  ASSERT_EQ(stored.record.blocks.size(), 3u);
  EXPECT_EQ(stored.record.blocks[0], J(R"({"type":"text","text":""})"));
  auto back = record_to_ui(stored.record);
  EXPECT_EQ(back.content, "");
  EXPECT_EQ(back.attachments->size(), 2u);

  UiMessage hosted;
  hosted.role = "assistant";
  hosted.hosted_search = json::Value("not an object");
  EXPECT_EQ(ui_to_record(hosted).record.blocks[0], J(R"({"type":"hostedSearch"})"));
  UiMessage empty_tool;
  empty_tool.role = "tool";
  EXPECT_EQ(ui_to_record(empty_tool).record.blocks, J(R"([{"type":"tool_call"}])"));
}

// ---- Display budgets.

TEST(Display, CutTextsAreExactlyTheirBudget) {
  EXPECT_EQ(sessions::kDisplayCutMarker.size(), 69u);
  const std::string text150(150, 'a');
  auto [cut100, was100] = sessions::truncate_display_text(text150, 100);
  EXPECT_TRUE(was100);
  EXPECT_EQ(cut100, std::string(31, 'a') + std::string(sessions::kDisplayCutMarker));
  auto [cut50, was50] = sessions::truncate_display_text(text150, 50);
  EXPECT_EQ(cut50, std::string(sessions::kDisplayCutMarker.substr(0, 50)));
  auto [whole, was] = sessions::truncate_display_text(text150, 150);
  EXPECT_FALSE(was);
  EXPECT_EQ(whole, text150);
  // Characters, not bytes: 100 CJK characters (300 bytes) fit a budget of 100.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "字";
  EXPECT_FALSE(sessions::truncate_display_text(cjk, 100).second);
  auto [cjk_cut, cjk_was] = sessions::truncate_display_text(cjk, 99);
  EXPECT_TRUE(cjk_was);
  EXPECT_EQ(cjk_cut.substr(0, 30 * 3), cjk.substr(0, 90));
  EXPECT_EQ(cjk_cut.size(), 30u * 3 + 69u);
}

TEST(Display, WalkBoundsArraysObjectsAndStrings) {
  json::Value array300 = json::Value::array();
  json::Value object300 = json::Value::object();
  for (int i = 0; i < 300; ++i) {
    array300.push_back("s");
    object300[fmt::format("k{:03}", i)] = i;
  }
  size_t budget = 100000;
  json::Value a = sessions::preview_value::walk(array300, budget);
  ASSERT_EQ(a.size(), 257u);
  EXPECT_EQ(a[256], "[truncated for display]");
  EXPECT_EQ(budget, 100000u - 256u);
  budget = 100000;
  json::Value o = sessions::preview_value::walk(object300, budget);
  EXPECT_EQ(o.size(), 257u);
  EXPECT_EQ(o["_truncated"], true);
  EXPECT_TRUE(o.contains("k255"));
  EXPECT_FALSE(o.contains("k256"));
  json::Value array256 = json::Value::array();
  for (int i = 0; i < 256; ++i) array256.push_back(i);
  budget = 10;
  EXPECT_EQ(sessions::preview_value::walk(array256, budget), array256);

  budget = 10;
  json::Value three = J(R"(["aaaaaaaa","bbbbbbbb","cccccccc"])");
  EXPECT_EQ(sessions::preview_value::walk(three, budget),
            J(R"(["aaaaaaaa","\n\n","[truncated for display]"])"));
  EXPECT_EQ(budget, 0u);
  budget = 0;
  EXPECT_EQ(sessions::preview_value::walk(J("5"), budget), "[truncated for display]");
  budget = 3;
  EXPECT_EQ(sessions::preview_value::walk(J(R"({"b":"xy","a":null,"c":"zz"})"), budget),
            J(R"({"a":null,"b":"xy","c":"\n"})"));
  budget = 2;
  EXPECT_EQ(sessions::preview_value::walk(J(R"({"a":"xy","b":true})"), budget),
            J(R"({"a":"xy","_truncated":true})"));
}

TEST(Display, OneTextBudgetForAllTextAndThinkingBlocks) {
  const std::string long_thinking(150, 't');
  auto r = rec("assistant",
               json::Value::array({json::Value{{"type", "thinking"}, {"text", long_thinking}},
                                   json::Value{{"type", "text"}, {"text", "after"}}})
                   .dump());
  auto m = sessions::record_to_ui_for_display(r, 100);
  EXPECT_EQ(m.thinking, std::string(31, 't') + std::string(sessions::kDisplayCutMarker));
  EXPECT_EQ(m.content, "");  // the reasoning used the whole budget

  auto text_only = sessions::record_to_ui_for_display(
      rec("user", R"([{"type":"text","text":"abc"},{"type":"text","text":"def"}])"), 4);
  // "abc" leaves one character of budget; the cut of "def" to one character is the marker's
  // first character.
  EXPECT_EQ(text_only.content, "abc\n");

  json::Value big = json::Value::array();
  for (int i = 0; i < 300; ++i) big.push_back(i);
  auto tool = rec("tool",
                  json::Value::array({json::Value{{"type", "tool_call"},
                                                  {"args", big},
                                                  {"result", std::string(500, 'r')},
                                                  {"text", std::string(200, 'x')}}})
                      .dump(),
                  R"({"error":{"message":")" + std::string(300, 'e') + R"("}})");
  auto shown = sessions::record_to_ui_for_display(tool, 100);
  EXPECT_EQ(shown.tool_args->size(), 257u);
  EXPECT_EQ(shown.tool_result->get<std::string>().size(), 100u);
  EXPECT_EQ(shown.content.size(), 100u);
  EXPECT_EQ(shown.error->at("message").get<std::string>().size(), 100u);
}

// ---- Model-system records.

TEST(ModelSystem, ValidationTable) {
  const std::string good_sys =
      R"({"role":"system","content":"be brief","timestamp":1700000000000.5,)"
      R"("sections":{"a":"x","b":null},"toolsAdded":[{"name":"T","description":"d",)"
      R"("parameters":{}}],"toolsRemoved":[{"name":"U"}]})";
  auto message = [](const std::string& role, const std::string& content, json::Value ms) {
    UiMessage m;
    m.id = "s";
    m.role = role;
    m.content = content;
    m.created_at = "t";
    m.model_system = std::move(ms);
    return m;
  };
  auto record_with = [&](const std::string& sys, json::Value extra = json::Value::object()) {
    json::Value ms = {{"version", 1}, {"messageJson", sys}};
    ms.update(extra);
    return ms;
  };
  struct Case {
    std::string name;
    UiMessage m;
    bool ok;
  };
  auto sys_with = [&](const std::string& key, const std::string& value) {
    json::Value v = J(good_sys);
    v[key] = J(value);
    return v.dump();
  };
  const std::vector<Case> cases = {
      {"good", message("system", "", record_with(good_sys)), true},
      {"minimal",
       message("system", "", record_with(R"({"role":"system","content":"","timestamp":0})")), true},
      {"ids",
       message("system", "",
               record_with(good_sys, {{"beforeMessageId", "a"}, {"afterMessageId", "b"}})),
       true},
      {"null sections", message("system", "", record_with(sys_with("sections", "null"))), true},
      {"assistant", message("assistant", "", record_with(good_sys)), false},
      {"content", message("system", "x", record_with(good_sys)), false},
      {"version 2",
       message("system", "",
               [&] {
                 auto v = record_with(good_sys);
                 v["version"] = 2;
                 return v;
               }()),
       false},
      {"version 1.0",
       message("system", "",
               [&] {
                 auto v = record_with(good_sys);
                 v["version"] = 1.0;
                 return v;
               }()),
       false},
      {"null before id",
       message("system", "", record_with(good_sys, {{"beforeMessageId", nullptr}})), false},
      {"empty after id", message("system", "", record_with(good_sys, {{"afterMessageId", ""}})),
       false},
      {"not json", message("system", "", record_with("{not json")), false},
      {"messageJson object",
       message("system", "", json::Value{{"version", 1}, {"messageJson", J(good_sys)}}), false},
      {"sys role", message("system", "", record_with(sys_with("role", R"("user")"))), false},
      {"sys content", message("system", "", record_with(sys_with("content", "1"))), false},
      {"timestamp -1", message("system", "", record_with(sys_with("timestamp", "-1"))), false},
      {"timestamp max",
       message("system", "", record_with(sys_with("timestamp", "8640000000000000"))), true},
      {"timestamp over",
       message("system", "", record_with(sys_with("timestamp", "8640000000000001"))), false},
      {"timestamp text", message("system", "", record_with(sys_with("timestamp", R"("1")"))),
       false},
      {"section number", message("system", "", record_with(sys_with("sections", R"({"a":1})"))),
       false},
      {"tool without parameters",
       message("system", "",
               record_with(sys_with("toolsAdded", R"([{"name":"T","description":""}])"))),
       false},
      {"tool empty name",
       message("system", "",
               record_with(
                   sys_with("toolsAdded", R"([{"name":"","description":"","parameters":{}}])"))),
       false},
      {"removed without name",
       message("system", "", record_with(sys_with("toolsRemoved", R"([{}])"))), false},
  };
  for (const auto& c : cases) {
    auto s = sessions::model_system::validate(c.m);
    if (c.ok) {
      EXPECT_TRUE(s) << c.name << ": " << error_of(s);
    } else {
      EXPECT_EQ(error_of(s), "Invalid model system record") << c.name;
    }
  }
  UiMessage plain;
  plain.role = "assistant";
  plain.content = "anything";
  EXPECT_TRUE(sessions::model_system::validate(plain));
}

}  // namespace
}  // namespace sessions_test

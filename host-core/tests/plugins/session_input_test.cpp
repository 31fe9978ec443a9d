// Input checks of the plug-in session service: every failure text in the order the checks run,
// what a prepared import holds (times as sent, tool-call ids, reserved keys, origin record),
// and the payload, timestamp and source-label rules on their own.
#include "plugins/sessions/input.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/files.h"
#include "db/model.h"
#include "sessions/convert.h"

namespace session_input_test {

namespace {

using nlohmann::json;
using plugin_sessions::prepare_import;

constexpr const char* kSessionId = "0b8e6a52-7c1d-4c35-9a0e-2f1f3a4b5c6d";

json user(const std::string& at, const std::string& content = "hi") {
  return {{"role", "user"}, {"content", content}, {"createdAt", at}};
}

json tool(const std::string& call, const std::string& at = "2026-01-01T00:00:02Z") {
  return {{"role", "tool"},      {"content", ""},         {"createdAt", at},
          {"toolName", "Bash"}, {"toolCallId", call}, {"toolStatus", "success"}};
}

json base() {
  return {{"externalId", "ext-1"},
          {"title", "Chat"},
          {"createdAt", "2026-01-01T00:00:00.000Z"},
          {"updatedAt", "2026-01-01T00:00:10.000Z"},
          {"messages", json::array({user("2026-01-01T00:00:01Z")})}};
}

std::string non_bmp(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xF0\x9F\x98\x80";  // U+1F600
  return s;
}

class PluginSessionInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(dir_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    auto r = db_.conn.execute_batch(
        "INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (7, '/work/p', "
        "'p', 1, 1)");
    ASSERT_TRUE(r) << r.error().message;
  }

  Result<plugin_sessions::PreparedImport> prepare(const json& session) {
    return prepare_import(db_, session, kSessionId);
  }

  test_files::TempDir dir_{"velt-plugin-session-input"};
  db::model::Database db_;
};

TEST_F(PluginSessionInput, FailureTextsInCheckOrder) {
  using Edit = std::function<void(json&)>;
  auto msg = [](json m) { return [m](json& s) { s["messages"] = json::array({m}); }; };
  auto with_msg = [](std::function<void(json&)> f) {
    return [f](json& s) { f(s["messages"][0]); };
  };
  const std::string ok;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;  // empty: accepted; ends in '*': a prefix
  } cases[] = {
      {"session array", [](json& s) { s = json::array(); },
       "INVALID_PARAMS: session must be an object"},
      {"externalId missing", [](json& s) { s.erase("externalId"); },
       "INVALID_PARAMS: externalId must not be empty"},
      {"externalId not text", [](json& s) { s["externalId"] = 5; },
       "INVALID_PARAMS: externalId must not be empty"},
      {"externalId 257", [](json& s) { s["externalId"] = std::string(257, 'e'); },
       "LIMIT_EXCEEDED: externalId exceeds 256 characters"},
      {"title blanks", [](json& s) { s["title"] = " \t\u3000 "; },
       "INVALID_PARAMS: title must not be empty"},
      {"title 200 non-BMP", [](json& s) { s["title"] = non_bmp(200); }, ok},
      {"title 201", [](json& s) { s["title"] = non_bmp(201); },
       "LIMIT_EXCEEDED: title exceeds 200 characters"},
      {"title checked before times", [](json& s) { s["title"] = ""; s.erase("createdAt"); },
       "INVALID_PARAMS: title must not be empty"},
      {"createdAt missing", [](json& s) { s.erase("createdAt"); },
       "INVALID_PARAMS: createdAt is required"},
      {"createdAt number", [](json& s) { s["createdAt"] = 5; },
       "INVALID_PARAMS: createdAt is required"},
      {"createdAt leading blank", [](json& s) { s["createdAt"] = " 2026-01-01T00:00:00Z"; },
       "INVALID_PARAMS: createdAt must be RFC3339"},
      {"createdAt trailing blank", [](json& s) { s["createdAt"] = "2026-01-01T00:00:00Z "; },
       "INVALID_PARAMS: createdAt must be RFC3339"},
      {"createdAt no offset", [](json& s) { s["createdAt"] = "2026-01-01T00:00:00"; },
       "INVALID_PARAMS: createdAt must be RFC3339"},
      {"createdAt empty", [](json& s) { s["createdAt"] = ""; },
       "INVALID_PARAMS: createdAt must be RFC3339"},
      {"updatedAt missing", [](json& s) { s.erase("updatedAt"); },
       "INVALID_PARAMS: updatedAt is required"},
      {"updatedAt bad", [](json& s) { s["updatedAt"] = "yesterday"; },
       "INVALID_PARAMS: updatedAt must be RFC3339"},
      {"updatedAt equal", [](json& s) { s["updatedAt"] = "2026-01-01T00:00:00Z"; }, ok},
      {"updatedAt 1 ms earlier",
       [](json& s) {
         s["createdAt"] = "2026-01-01T00:00:00.001Z";
         s["updatedAt"] = "2026-01-01T00:00:00.000Z";
       },
       "INVALID_PARAMS: createdAt must be at or before updatedAt"},
      {"messages missing", [](json& s) { s.erase("messages"); },
       "INVALID_PARAMS: messages must be an array"},
      {"messages object", [](json& s) { s["messages"] = json::object(); },
       "INVALID_PARAMS: messages must be an array"},
      {"messages 2001",
       [](json& s) { s["messages"] = json::array(); for (int i = 0; i < 2001; ++i) s["messages"].push_back(5); },
       "LIMIT_EXCEEDED: messages exceed 2000"},
      {"message number", msg(5), "INVALID_PARAMS: invalid type*"},
      {"message content missing", msg({{"role", "user"}, {"createdAt", "2026-01-01T00:00:01Z"}}),
       "INVALID_PARAMS: missing field `content`"},
      {"message role null", msg({{"role", nullptr}, {"content", ""}, {"createdAt", "2026-01-01T00:00:01Z"}}),
       "INVALID_PARAMS: invalid type*"},
      {"message as ten values",
       msg(json::array({"user", "hi", "2026-01-01T00:00:01Z", "m", nullptr, nullptr, nullptr,
                        nullptr, nullptr, nullptr})),
       ok},
      {"message as nine values",
       msg(json::array({"user", "hi", "2026-01-01T00:00:01Z", nullptr, nullptr, nullptr, nullptr,
                        nullptr, nullptr})),
       "INVALID_PARAMS: invalid length*"},
      {"role system", with_msg([](json& m) { m["role"] = "system"; }),
       "INVALID_PARAMS: unknown message role \"system\""},
      {"role quoted with escapes", with_msg([](json& m) { m["role"] = "a\"b"; }),
       "INVALID_PARAMS: unknown message role \"a\\\"b\""},
      {"role trimmed", with_msg([](json& m) { m["role"] = " user\n"; }), ok},
      {"content 512 KiB", with_msg([](json& m) { m["content"] = std::string(524288, 'c'); }), ok},
      {"content over 512 KiB",
       with_msg([](json& m) { m["content"] = std::string(524289, 'c'); }),
       "LIMIT_EXCEEDED: message content exceeds 512 KiB"},
      {"message createdAt bad", with_msg([](json& m) { m["createdAt"] = "2026-01-01"; }),
       "INVALID_PARAMS: message.createdAt must be RFC3339"},
      {"message before session is fine",
       with_msg([](json& m) { m["createdAt"] = "2020-01-01T00:00:00Z"; }), ok},
      {"same time twice",
       [](json& s) {
         s["messages"] = json::array({user("2026-01-01T00:00:01Z"), user("2026-01-01T00:00:01Z")});
       },
       ok},
      {"time goes back 1 ms",
       [](json& s) {
         s["messages"] = json::array({user("2026-01-01T00:00:01.000Z"),
                                      user("2026-01-01T00:00:00.999Z")});
       },
       "INVALID_PARAMS: message timestamps must be monotonic"},
      {"message modelId 257", with_msg([](json& m) { m["modelId"] = std::string(257, 'm'); }),
       "LIMIT_EXCEEDED: message.modelId exceeds 256 characters"},
      {"message providerId 257",
       with_msg([](json& m) { m["providerId"] = std::string(257, 'p'); }),
       "LIMIT_EXCEEDED: message.providerId exceeds 256 characters"},
      {"user toolName null", with_msg([](json& m) { m["toolName"] = nullptr; }), ok},
      {"user toolName", with_msg([](json& m) { m["toolName"] = "x"; }),
       "INVALID_PARAMS: tool fields are only valid for tool messages"},
      {"assistant toolArgs", with_msg([](json& m) { m["role"] = "assistant"; m["toolArgs"] = json::object(); }),
       "INVALID_PARAMS: tool fields are only valid for tool messages"},
      {"tool message", msg(tool("a")), ok},
      {"tool without status", with_msg([](json& m) { m = tool("a"); m.erase("toolStatus"); }),
       "INVALID_PARAMS: message.toolStatus must be success or error"},
      {"tool status Success", with_msg([](json& m) { m = tool("a"); m["toolStatus"] = "Success"; }),
       "INVALID_PARAMS: message.toolStatus must be success or error"},
      {"tool without name", with_msg([](json& m) { m = tool("a"); m.erase("toolName"); }),
       "INVALID_PARAMS: message.toolName must not be empty"},
      {"tool call id blank", with_msg([](json& m) { m = tool(" "); }),
       "INVALID_PARAMS: message.toolCallId must not be empty"},
      {"tool call id 257", with_msg([](json& m) { m = tool(std::string(257, 'c')); }),
       "LIMIT_EXCEEDED: message.toolCallId exceeds 256 characters"},
      {"toolArgs over 256 KiB",
       with_msg([](json& m) { m = tool("a"); m["toolArgs"] = std::string(262144, 'x'); }),
       "LIMIT_EXCEEDED: message.toolArgs exceeds 256 KiB"},
      {"toolArgs within 256 KiB after scrubbing",
       with_msg([](json& m) {
         m = tool("a");
         m["toolArgs"] = {{"__tarnBig", std::string(300000, 'x')}, {"k", 1}};
       }),
       ok},
      {"toolResult over 256 KiB",
       with_msg([](json& m) { m = tool("a"); m["toolResult"] = {{"r", std::string(262144, 'x')}}; }),
       "LIMIT_EXCEEDED: message.toolResult exceeds 256 KiB"},
      {"projectPath 4097", [](json& s) { s["projectPath"] = std::string(4097, 'p'); },
       "LIMIT_EXCEEDED: projectPath exceeds 4096 characters"},
      {"projectPath not text is absent", [](json& s) { s["projectPath"] = 5; }, ok},
      {"projectId null", [](json& s) { s["projectId"] = nullptr; }, ok},
      {"projectId 7", [](json& s) { s["projectId"] = 7; }, ok},
      {"projectId 8", [](json& s) { s["projectId"] = 8; }, "NOT_FOUND: project not found"},
      {"projectId 0", [](json& s) { s["projectId"] = 0; },
       "INVALID_PARAMS: projectId must be a positive integer"},
      {"projectId -1", [](json& s) { s["projectId"] = -1; },
       "INVALID_PARAMS: projectId must be a positive integer"},
      {"projectId 2.5", [](json& s) { s["projectId"] = 2.5; },
       "INVALID_PARAMS: projectId must be a positive integer"},
      {"projectId 7.0", [](json& s) { s["projectId"] = 7.0; },
       "INVALID_PARAMS: projectId must be a positive integer"},
      {"projectId 2^63", [](json& s) { s["projectId"] = uint64_t{1} << 63; },
       "INVALID_PARAMS: projectId must be a positive integer"},
      {"projectId text", [](json& s) { s["projectId"] = "7"; },
       "INVALID_PARAMS: projectId must be a positive integer"},
      {"projectId true", [](json& s) { s["projectId"] = true; },
       "INVALID_PARAMS: projectId must be a positive integer"},
      {"modelId 257", [](json& s) { s["modelId"] = std::string(257, 'm'); },
       "LIMIT_EXCEEDED: modelId exceeds 256 characters"},
      {"providerId 257", [](json& s) { s["providerId"] = std::string(257, 'p'); },
       "LIMIT_EXCEEDED: providerId exceeds 256 characters"},
      {"unknown keys ignored", [](json& s) { s["session"] = json::object(); s["x"] = 1; }, ok},
  };
  for (const auto& c : cases) {
    json session = base();
    c.edit(session);
    auto got = prepare(session);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message);
    } else if (c.want.back() == '*') {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().message.starts_with(c.want.substr(0, c.want.size() - 1)))
          << c.name << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.want) << c.name;
    }
  }
}

TEST_F(PluginSessionInput, PreparedImportKeepsTextsAsSentAndMapsToolCalls) {
  json session = base();
  session["externalId"] = "  ext-9 ";
  session["title"] = "\tTrip ";
  session["createdAt"] = "2026-03-01T12:00:00.250+02:00";
  session["updatedAt"] = "2026-03-01T10:00:01Z";
  session["projectId"] = 7;
  session["projectPath"] = "/somewhere";
  json args = {{"__tarnHidden", 1},
               {"keep", {{"tarnDesktop.x", 2}, {"tarnDesktopY", 3}, {"list", json::array({{{"__tarn", 1}, {"z", 4}}})}}},
               {"plain", "v"}};
  session["messages"] = json::array({user("2026-03-01T10:00:00Z"), tool("a", "2026-03-01T10:00:01Z"),
                                     tool("a", "2026-03-01T10:00:01Z"),
                                     tool(" b ", "2026-03-01T10:00:01Z")});
  session["messages"][1]["toolArgs"] = args;
  auto p = prepare(session);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->session_id, kSessionId);
  EXPECT_EQ(p->external_id, "ext-9");
  EXPECT_EQ(p->title, "Trip");
  EXPECT_EQ(p->created_at, "2026-03-01T12:00:00.250+02:00");
  EXPECT_EQ(p->created_ms, 1772359200250);  // 2026-03-01T10:00:00.250Z
  EXPECT_EQ(p->updated_ms, 1772359201000);
  EXPECT_EQ(p->project_id, 7);
  EXPECT_EQ(p->origin_json, R"({"modelId":null,"projectPath":"/somewhere","providerId":null})");
  ASSERT_EQ(p->records.size(), 4u);
  ASSERT_EQ(p->index_texts.size(), 4u);
  EXPECT_EQ(p->index_texts[0], "hi");

  const auto a1 = sessions::record_to_ui(p->records[1]);
  const auto a2 = sessions::record_to_ui(p->records[2]);
  const auto b = sessions::record_to_ui(p->records[3]);
  ASSERT_TRUE(a1.tool_call_id && a2.tool_call_id && b.tool_call_id);
  EXPECT_EQ(*a1.tool_call_id, *a2.tool_call_id);
  EXPECT_NE(*a1.tool_call_id, *b.tool_call_id);
  EXPECT_NE(*a1.tool_call_id, "a");
  EXPECT_EQ(a1.tool_call_id->size(), 36u);
  std::set<std::string> ids;
  for (const auto& r : p->records) ids.insert(sessions::record_to_ui(r).id);
  EXPECT_EQ(ids.size(), 4u);  // every message gets its own new id

  json want = {{"keep", {{"tarnDesktopY", 3}, {"list", json::array({{{"z", 4}}})}}}, {"plain", "v"}};
  ASSERT_TRUE(a1.tool_args);
  EXPECT_EQ(*a1.tool_args, want);
}

TEST(PluginSessionChecks, PayloadDepthAndSize) {
  using plugin_sessions::json_depth;
  EXPECT_EQ(json_depth(json(1)), 1u);
  EXPECT_EQ(json_depth(json::object()), 1u);
  EXPECT_EQ(json_depth(json::array()), 1u);
  EXPECT_EQ(json_depth(json::array({json::array()})), 2u);
  EXPECT_EQ(json_depth(json{{"a", {{"b", 1}}}}), 3u);

  auto nest = [](int depth) {
    json v = 1;
    for (int i = 1; i < depth; ++i) v = json::array({v});
    return v;
  };
  EXPECT_TRUE(plugin_sessions::validate_payload(nest(8)));
  auto deep = plugin_sessions::validate_payload(nest(9));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "LIMIT_EXCEEDED: JSON depth exceeds 8");
  // 32 MiB of compact JSON: the string's quotes count.
  EXPECT_TRUE(plugin_sessions::validate_payload(json(std::string(33'554'430, 'x'))));
  auto big = plugin_sessions::validate_payload(json(std::string(33'554'431, 'x')));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "LIMIT_EXCEEDED: payload exceeds 32 MiB");
}

TEST(PluginSessionChecks, TimestampsAndSourceLabel) {
  struct T {
    const char* text;
    std::optional<int64_t> ms;
  } times[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.9999Z", 999},
      {"1970-01-01T01:00:00.5+01:00", 500},
      {"1969-12-31T23:59:59.5Z", -500},
      {"1970-01-01T00:00:00", std::nullopt},
      {"1970-01-01T00:00:00Z\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& t : times) {
    auto got = plugin_sessions::strict_timestamp(t.text, "when");
    if (t.ms) {
      ASSERT_TRUE(got) << t.text;
      EXPECT_EQ(got->ms, *t.ms) << t.text;
      EXPECT_EQ(got->text, t.text);
    } else {
      ASSERT_FALSE(got) << t.text;
      EXPECT_EQ(got.error().message, "INVALID_PARAMS: when must be RFC3339");
    }
  }

  struct L {
    json params;
    std::string want;  // "=label", "-" none, else the error
  } labels[] = {
      {json::object(), "-"},
      {{{"sourceLabel", " My  app "}}, "= My  app "},
      {{{"sourceLabel", non_bmp(200)}}, "=" + non_bmp(200)},
      {{{"sourceLabel", non_bmp(201)}}, "LIMIT_EXCEEDED: sourceLabel exceeds 200 characters"},
      {{{"sourceLabel", nullptr}}, "INVALID_PARAMS: sourceLabel must be a string"},
      {{{"sourceLabel", 5}}, "INVALID_PARAMS: sourceLabel must be a string"},
  };
  for (const auto& l : labels) {
    auto got = plugin_sessions::parse_source_label(l.params);
    if (l.want == "-") {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
    } else if (l.want[0] == '=') {
      ASSERT_TRUE(got && *got) << l.params.dump();
      EXPECT_EQ(**got, l.want.substr(1));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, l.want);
    }
  }
}

}  // namespace

}  // namespace session_input_test

// Plug-in session queries, rename and delete over a real database and data root: ownership,
// paging and cursors, parameter refusals as tables, message items, and the trash and purge
// life cycle.
#include "plugins/sessions/queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"
#include "plugins/sessions/import.h"

namespace session_queries_test {

namespace {

using nlohmann::json;
using Op = Result<json> (*)(db::model::Database&, std::string_view, const json&);

std::string at(int second) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-01-01T00:00:%02d.000Z", second);
  return buf;
}

class PluginSessionQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(dir_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    ASSERT_TRUE(db_.conn.execute_batch(
        "INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (7, '/work/p', "
        "'p', 1, 1)"));
  }

  // Imports a session updated at `updated` (seconds) with the given message contents.
  std::string import(const std::string& external_id, int updated,
                     std::vector<std::string> contents = {"a"}, json extra = json::object(),
                     const std::string& plugin = "acme") {
    json messages = json::array();
    for (size_t i = 0; i < contents.size(); ++i) {
      messages.push_back({{"role", "user"}, {"content", contents[i]}, {"createdAt", at(static_cast<int>(i))}});
    }
    json params = {{"source", "chat"},        {"externalId", external_id}, {"title", "T " + external_id},
                   {"createdAt", at(0)},      {"updatedAt", at(updated)},  {"messages", messages}};
    params.update(extra);
    auto r = plugin_sessions::import(db_, plugin, params);
    EXPECT_TRUE(r) << r.error().message;
    return r ? (*r)["sessionId"].get<std::string>() : "";
  }

  Result<json> call(Op op, json params, const std::string& plugin = "acme") {
    return op(db_, plugin, params);
  }

  json ok(Op op, json params) {
    auto r = call(op, params);
    EXPECT_TRUE(r) << params.dump() << ": " << r.error().message;
    return r ? *r : json();
  }

  std::vector<std::string> ids(const json& page, const char* key = "sessionId") {
    std::vector<std::string> out;
    for (const auto& i : page["items"]) out.push_back(i[key]);
    return out;
  }

  test_files::TempDir dir_{"velt-plugin-session-queries"};
  db::model::Database db_;
};

TEST_F(PluginSessionQueries, OnlyTheImportingPluginSeesItsSessions) {
  const std::string mine = import("m", 1);
  const std::string theirs = import("t", 1, {"a"}, json::object(), "other");
  ASSERT_TRUE(db_.conn.execute_batch(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('desk', 'Desk', 1, 1)"));
  for (const std::string& id : {theirs, std::string("desk"), std::string("nope")}) {
    for (auto [op, extra] : std::vector<std::pair<Op, json>>{
             {plugin_sessions::get, json::object()},
             {plugin_sessions::list_messages, json::object()},
             {plugin_sessions::rename, {{"title", "x"}}},
             {plugin_sessions::delete_session, {{"mode", "purge"}}}}) {
      json params = extra;
      params["sessionId"] = id;
      auto r = call(op, params);
      ASSERT_FALSE(r) << id;
      EXPECT_EQ(r.error().message, "NOT_FOUND: session not found") << id;
    }
  }
  EXPECT_EQ(ids(ok(plugin_sessions::list, json::object())), std::vector<std::string>{mine});
  // Nothing of the other plug-in's or the desktop's changed.
  EXPECT_EQ(db_.conn.query_i64("SELECT COUNT(*) FROM sessions WHERE deleted_at IS NULL"), 3);
}

TEST_F(PluginSessionQueries, ListPagesNewestFirstWithCursors) {
  const std::string a = import("a", 10);
  const std::string b = import("b", 20);
  const std::string c = import("c", 30, {"x"}, {{"projectId", 7}});
  json page = ok(plugin_sessions::list, {{"limit", 3}});
  EXPECT_EQ(ids(page), (std::vector<std::string>{c, b, a}));
  EXPECT_EQ(page["nextCursor"], "3");
  json rest = ok(plugin_sessions::list, {{"limit", 3}, {"cursor", "3"}});
  EXPECT_EQ(rest, (json{{"items", json::array()}}));
  EXPECT_EQ(ok(plugin_sessions::list, {{"limit", 2}})["nextCursor"], "2");
  json last = ok(plugin_sessions::list, {{"limit", 2}, {"cursor", "+2"}});
  EXPECT_EQ(ids(last), std::vector<std::string>{a});
  EXPECT_FALSE(last.contains("nextCursor"));

  // updatedAfter equal to b's updatedAt excludes b; a number is ignored.
  EXPECT_EQ(ids(ok(plugin_sessions::list, {{"updatedAfter", at(20)}})), std::vector<std::string>{c});
  EXPECT_EQ(ids(ok(plugin_sessions::list, {{"updatedAfter", 5}})).size(), 3u);
  EXPECT_EQ(ids(ok(plugin_sessions::list, {{"source", " chat "}, {"updatedAfter", at(10)}})),
            (std::vector<std::string>{c, b}));
  EXPECT_EQ(ok(plugin_sessions::list, {{"source", "other"}})["items"], json::array());

  json item = ok(plugin_sessions::list, {{"limit", 1}})["items"][0];
  EXPECT_EQ(item, (json{{"bound", {{"mode", false}, {"workspace", true}}},
                        {"createdAt", "2026-01-01T00:00:00.000Z"},
                        {"externalId", "c"},
                        {"messageCount", 1},
                        {"originKind", "imported"},
                        {"projectId", 7},
                        {"sessionId", c},
                        {"source", "chat"},
                        {"title", "T c"},
                        {"updatedAt", "2026-01-01T00:00:30.000Z"}}));
}

TEST_F(PluginSessionQueries, ParameterRefusals) {
  const std::string s = import("a", 1);
  struct Case {
    Op op;
    json params;
    std::string want;
  } cases[] = {
      {plugin_sessions::list, {{"limit", 0}}, "LIMIT_EXCEEDED: limit must be 1..200"},
      {plugin_sessions::list, {{"limit", 201}}, "LIMIT_EXCEEDED: limit must be 1..200"},
      {plugin_sessions::list, {{"limit", 2.0}}, "INVALID_PARAMS: limit must be a number"},
      {plugin_sessions::list, {{"limit", "5"}}, "INVALID_PARAMS: limit must be a number"},
      {plugin_sessions::list, {{"limit", nullptr}}, "INVALID_PARAMS: limit must be a number"},
      {plugin_sessions::list, {{"limit", -1}}, "INVALID_PARAMS: limit must be a number"},
      {plugin_sessions::list, {{"cursor", 2}}, "INVALID_PARAMS: cursor must be a string"},
      {plugin_sessions::list, {{"cursor", nullptr}}, "INVALID_PARAMS: cursor must be a string"},
      {plugin_sessions::list, {{"cursor", "-2"}}, "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"cursor", "2.0"}}, "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"cursor", "0x2"}}, "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"cursor", ""}}, "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"cursor", "+"}}, "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"cursor", "++2"}}, "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"cursor", " 2"}}, "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"cursor", "18446744073709551616"}},
       "INVALID_PARAMS: cursor is invalid"},
      {plugin_sessions::list, {{"source", 5}}, "INVALID_PARAMS: source must be a string"},
      {plugin_sessions::list, {{"source", nullptr}}, "INVALID_PARAMS: source must be a string"},
      {plugin_sessions::list, {{"source", "  "}}, "INVALID_PARAMS: source must not be empty"},
      {plugin_sessions::list, {{"source", std::string(129, 's')}},
       "LIMIT_EXCEEDED: source exceeds 128 characters"},
      {plugin_sessions::list, {{"updatedAfter", "today"}},
       "INVALID_PARAMS: updatedAfter must be RFC3339"},
      {plugin_sessions::list, {{"deep", {{"a", {{"b", {{"c", {{"d", {{"e", {{"f", {{"g", 1}}}}}}}}}}}}}}}},
       "LIMIT_EXCEEDED: JSON depth exceeds 8"},
      {plugin_sessions::get, json::object(), "INVALID_PARAMS: sessionId must not be empty"},
      {plugin_sessions::get, {{"sessionId", std::string(129, 's')}},
       "LIMIT_EXCEEDED: sessionId exceeds 128 characters"},
      {plugin_sessions::list_messages, {{"sessionId", s}, {"limit", 501}},
       "LIMIT_EXCEEDED: limit must be 1..500"},
      {plugin_sessions::list_messages, {{"sessionId", s}, {"contentLimit", 0}},
       "LIMIT_EXCEEDED: contentLimit must be 1..512000"},
      {plugin_sessions::list_messages, {{"sessionId", s}, {"contentLimit", 512001}},
       "LIMIT_EXCEEDED: contentLimit must be 1..512000"},
      {plugin_sessions::list_messages, {{"sessionId", s}, {"contentLimit", 1.5}},
       "INVALID_PARAMS: contentLimit must be a number"},
      {plugin_sessions::list_messages, {{"sessionId", s}, {"order", "DESC"}},
       "INVALID_PARAMS: order must be asc or desc"},
      {plugin_sessions::list_messages, {{"sessionId", s}, {"cursor", 1}},
       "INVALID_PARAMS: cursor must be a string"},
      // Ownership is settled before the other parameters.
      {plugin_sessions::list_messages, {{"sessionId", "nope"}, {"limit", 0}},
       "NOT_FOUND: session not found"},
      {plugin_sessions::rename, {{"sessionId", s}, {"title", " "}},
       "INVALID_PARAMS: title must not be empty"},
      {plugin_sessions::rename, {{"sessionId", s}, {"title", std::string(201, 't')}},
       "LIMIT_EXCEEDED: title exceeds 200 characters"},
      {plugin_sessions::delete_session, {{"sessionId", s}, {"mode", "Purge"}},
       "INVALID_PARAMS: mode must be trash or purge"},
  };
  for (const auto& c : cases) {
    auto r = call(c.op, c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().message, c.want) << c.params.dump();
  }
  // The largest offset is a valid cursor that finds nothing.
  EXPECT_EQ(ok(plugin_sessions::list, {{"cursor", "18446744073709551615"}})["items"], json::array());
}

TEST_F(PluginSessionQueries, ListMessagesPagesOrdersAndCutsContent) {
  const std::string ten = "abcdefghi\xF0\x9F\x98\x80";  // ten characters, the last outside the BMP
  const std::string s = import("a", 9, {"m0", "m1", "m2", "m3", ten});
  auto contents = [&](const json& page) { return ids(page, "content"); };
  json whole = ok(plugin_sessions::list_messages, {{"sessionId", s}, {"limit", 5}});
  EXPECT_EQ(contents(whole), (std::vector<std::string>{"m0", "m1", "m2", "m3", ten}));
  EXPECT_FALSE(whole.contains("nextCursor"));

  std::vector<std::string> cursors;
  std::vector<std::string> seen;
  json params = {{"sessionId", s}, {"limit", 2}};
  for (int guard = 0; guard < 5; ++guard) {
    json page = ok(plugin_sessions::list_messages, params);
    for (auto& c : contents(page)) seen.push_back(c);
    if (!page.contains("nextCursor")) break;
    cursors.push_back(page["nextCursor"]);
    params["cursor"] = page["nextCursor"];
  }
  EXPECT_EQ(cursors, (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(seen.size(), 5u);

  json desc = ok(plugin_sessions::list_messages, {{"sessionId", s}, {"order", "desc"}, {"limit", 2}});
  EXPECT_EQ(contents(desc), (std::vector<std::string>{ten, "m3"}));
  EXPECT_EQ(contents(ok(plugin_sessions::list_messages, {{"sessionId", s}, {"order", 1}, {"limit", 1}})),
            std::vector<std::string>{"m0"});
  EXPECT_EQ(ok(plugin_sessions::list_messages, {{"sessionId", s}, {"cursor", "5"}})["items"],
            json::array());

  json cut10 = ok(plugin_sessions::list_messages,
                  {{"sessionId", s}, {"order", "desc"}, {"limit", 1}, {"contentLimit", 10}});
  EXPECT_EQ(cut10["items"][0]["content"], ten);
  EXPECT_FALSE(cut10["items"][0].contains("contentTruncated"));
  json cut9 = ok(plugin_sessions::list_messages,
                 {{"sessionId", s}, {"order", "desc"}, {"limit", 1}, {"contentLimit", 9}});
  EXPECT_EQ(cut9["items"][0]["content"], "abcdefghi");
  EXPECT_EQ(cut9["items"][0]["contentTruncated"], true);
  const json& item = whole["items"][0];
  EXPECT_EQ(item["origin"], "external");
  EXPECT_EQ(item["role"], "user");
  EXPECT_EQ(item["createdAt"], at(0));
  EXPECT_FALSE(item.contains("tool"));
}

TEST_F(PluginSessionQueries, ToolMessagesCarryTheirToolObject) {
  json messages = json::array(
      {{{"role", "tool"}, {"content", "out"}, {"createdAt", at(1)}, {"toolName", "Bash"},
        {"toolCallId", "c1"}, {"toolStatus", "error"}, {"toolArgs", {{"cmd", "ls"}, {"__tarnX", 1}}}}});
  json params = {{"source", "chat"}, {"externalId", "t"}, {"title", "T"}, {"createdAt", at(0)},
                 {"updatedAt", at(1)}, {"messages", messages}};
  auto r = plugin_sessions::import(db_, "acme", params);
  ASSERT_TRUE(r) << r.error().message;
  json page = ok(plugin_sessions::list_messages, {{"sessionId", (*r)["sessionId"]}});
  const json& tool = page["items"][0]["tool"];
  EXPECT_EQ(tool["args"], (json{{"cmd", "ls"}}));
  EXPECT_EQ(tool["name"], "Bash");
  EXPECT_EQ(tool["status"], "error");
  EXPECT_TRUE(tool["result"].is_null());
  EXPECT_EQ(tool["callId"].get<std::string>().size(), 36u);
}

TEST_F(PluginSessionQueries, GetRenameTrashAndPurge) {
  const std::string s = import(" a ", 5, {"hello"}, {{"modelId", "m"}, {"providerId", "p"}});
  json detail = ok(plugin_sessions::get, {{"sessionId", " " + s + " "}});
  EXPECT_EQ(detail, (json{{"bound", {{"mode", false}, {"workspace", false}}},
                          {"createdAt", "2026-01-01T00:00:00.000Z"},
                          {"externalId", "a"},
                          {"history", {{"modelId", "m"}, {"projectPath", nullptr}, {"providerId", "p"}}},
                          {"messageCount", 1},
                          {"modelId", nullptr},
                          {"originKind", "imported"},
                          {"projectId", nullptr},
                          {"projectPath", nullptr},
                          {"providerId", nullptr},
                          {"sessionId", s},
                          {"source", "chat"},
                          {"title", "T  a"},
                          {"updatedAt", "2026-01-01T00:00:05.000Z"}}));
  const std::string p = import("b", 5, {"x"}, {{"projectId", 7}});
  json with_project = ok(plugin_sessions::get, {{"sessionId", p}});
  EXPECT_EQ(with_project["projectPath"], "/work/p");
  EXPECT_EQ(with_project["bound"]["workspace"], true);
  // An unreadable stored origin reads as the empty record.
  ASSERT_TRUE(db_.conn.execute_batch("UPDATE session_import_origins SET origin_json = '{oops' WHERE external_id = 'b'"));
  EXPECT_EQ(ok(plugin_sessions::get, {{"sessionId", p}})["history"],
            (json{{"modelId", nullptr}, {"projectPath", nullptr}, {"providerId", nullptr}}));

  EXPECT_EQ(ok(plugin_sessions::rename, {{"sessionId", s}, {"title", "  New  "}}), (json{{"updated", true}}));
  detail = ok(plugin_sessions::get, {{"sessionId", s}});
  EXPECT_EQ(detail["title"], "New");
  EXPECT_EQ(detail["updatedAt"], "2026-01-01T00:00:05.000Z");

  EXPECT_EQ(ok(plugin_sessions::delete_session, {{"sessionId", s}}), (json{{"deleted", true}}));
  EXPECT_EQ(ids(ok(plugin_sessions::list, json::object())), std::vector<std::string>{p});
  EXPECT_FALSE(call(plugin_sessions::get, {{"sessionId", s}}));
  EXPECT_FALSE(call(plugin_sessions::rename, {{"sessionId", s}, {"title", "x"}}));
  // Trashing again moves deleted_at.
  ASSERT_TRUE(db_.conn.execute_batch("UPDATE sessions SET deleted_at = 1 WHERE id = '" + s + "'"));
  EXPECT_TRUE(call(plugin_sessions::delete_session, {{"sessionId", s}, {"mode", 3}}));
  EXPECT_GT(*db_.conn.query_i64("SELECT deleted_at FROM sessions WHERE id = ?1", s), 1);

  const auto file = dir_.path() / "sessions" / (s + ".jsonl");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(call(plugin_sessions::delete_session, {{"sessionId", s}, {"mode", "purge"}}));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM sessions WHERE id = ?1", s), 0);
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM messages WHERE session_id = ?1", s), 0);
  auto again = call(plugin_sessions::delete_session, {{"sessionId", s}, {"mode", "purge"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "NOT_FOUND: session not found");
}

}  // namespace

}  // namespace session_queries_test

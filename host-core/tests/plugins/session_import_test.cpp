// Plug-in session import over a real database and data root: idempotency, the rows and files an
// import leaves, batches in both modes as tables, and failures that must leave nothing behind.
#include "plugins/sessions/import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/files.h"
#include "db/model.h"
#include "plugins/sessions/queries.h"
#include "rpc/error_mappers.h"
#include "sessions/convert.h"
#include "transcripts/read.h"

namespace session_import_test {

namespace {

using nlohmann::json;

json message(int second, const std::string& content = "hello") {
  char at[32];
  std::snprintf(at, sizeof at, "2026-01-01T00:00:%02dZ", second);
  return {{"role", "user"}, {"content", content}, {"createdAt", at}};
}

json session(const std::string& external_id, const std::string& title = "Chat") {
  return {{"externalId", external_id},
          {"title", title},
          {"createdAt", "2026-01-01T00:00:00Z"},
          {"updatedAt", "2026-01-01T00:01:00Z"},
          {"messages", json::array({message(1), message(2, "world")})}};
}

json sourced(json s) {
  s["source"] = "s";
  return s;
}

class PluginSessionImport : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(dir_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
  }

  json import(json params, const std::string& plugin = "acme") {
    params["source"] = "chat-app";
    auto r = plugin_sessions::import(db_, plugin, params);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : json();
  }

  Result<json> batch(const json& sessions, json extra = json::object()) {
    extra["source"] = "chat-app";
    extra["sessions"] = sessions;
    return plugin_sessions::import_batch(db_, "acme", extra, rpc::batch_failure_words);
  }

  int64_t count(const std::string& sql) {
    auto n = db_.conn.query_i64(sql);
    EXPECT_TRUE(n) << sql << ": " << n.error().message;
    return n ? *n : -1;
  }

  bool transcript_exists(const std::string& id) {
    return std::filesystem::exists(dir_.path() / "sessions" / (id + ".jsonl"));
  }

  size_t transcript_files() {
    if (!std::filesystem::exists(dir_.path() / "sessions")) return 0;
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "sessions")) {
      if (e.path().extension() == ".jsonl") ++n;
    }
    return n;
  }

  test_files::TempDir dir_{"velt-plugin-session-import"};
  db::model::Database db_;
};

TEST_F(PluginSessionImport, SameSessionTwiceIsImportedOnceWithRowsIndexAndTranscript) {
  json s = session(" ext-1 ");
  s["createdAt"] = "2026-01-01T02:00:00.000+02:00";
  s["sourceLabel"] = "Chat App";
  s["modelId"] = "m1";
  json first = import(s);
  ASSERT_EQ(first["imported"], true);
  EXPECT_EQ(first["skipped"], false);
  const std::string id = first["sessionId"];
  EXPECT_EQ(first, (json{{"imported", true}, {"sessionId", id}, {"skipped", false}}));

  // Without the blanks the id is the same key.
  json again = import(session("ext-1"));
  EXPECT_EQ(again, (json{{"imported", false}, {"sessionId", id}, {"skipped", true}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_import_origins"), 1);

  auto st = db_.conn.prepare(
      "SELECT s.title, s.source, s.last_seq, s.created_at, s.updated_at, s.mode, "
      "s.thinking_level, s.permission_mode, o.plugin_id, o.source_id, o.external_id, "
      "o.source_label, o.origin_json, o.created_at FROM sessions s JOIN session_import_origins o "
      "ON o.session_id = s.id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get_text(0), "Chat");
  EXPECT_EQ(*st->get_text(1), "chat-app");
  EXPECT_EQ(*st->get_i64(2), 2);
  EXPECT_EQ(*st->get_i64(3), 1767225600000);  // 2026-01-01T00:00:00Z
  EXPECT_EQ(*st->get_i64(4), 1767225660000);
  EXPECT_EQ(*st->get_text(5), "agent");
  EXPECT_EQ(*st->get_text(6), "off");
  EXPECT_EQ(*st->get_text(7), "inherit");
  EXPECT_EQ(*st->get_text(8), "acme");
  EXPECT_EQ(*st->get_text(9), "chat-app");
  EXPECT_EQ(*st->get_text(10), "ext-1");
  EXPECT_EQ(*st->get_text(11), "Chat App");
  EXPECT_EQ(*st->get_text(12), R"({"modelId":"m1","projectPath":null,"providerId":null})");
  EXPECT_EQ(*st->get_i64(13), 1767225600000);  // the session's time, not the import's

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = '" + id + "'"), 2);
  auto text = test_files::read(dir_.path() / "sessions" / (id + ".jsonl"));
  EXPECT_NE(text.find("\"createdAt\":\"2026-01-01T02:00:00.000+02:00\""), std::string::npos)
      << text;
  auto records = transcripts::read_transcript(dir_.path(), id);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ(sessions::record_to_ui((*records)[1]).content, "world");

  // Another source or another plug-in is another key.
  json other = session("ext-1");
  other["source"] = "elsewhere";
  auto r = plugin_sessions::import(db_, "acme", other);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["imported"], true);
  EXPECT_EQ(import(session("ext-1"), "other.plugin")["imported"], true);
}

TEST_F(PluginSessionImport, TrashedKeyIsSkippedAndAPurgedKeyImportsAnew) {
  const std::string id = import(session("ext-1"))["sessionId"];
  ASSERT_TRUE(plugin_sessions::delete_session(db_, "acme", {{"sessionId", id}}));
  EXPECT_EQ(import(session("ext-1")), (json{{"imported", false}, {"sessionId", id}, {"skipped", true}}));
  ASSERT_TRUE(plugin_sessions::delete_session(db_, "acme", {{"sessionId", id}, {"mode", "purge"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_import_origins"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_FALSE(transcript_exists(id));
  json fresh = import(session("ext-1"));
  EXPECT_EQ(fresh["imported"], true);
  EXPECT_NE(fresh["sessionId"], id);
}

TEST_F(PluginSessionImport, SingleImportRefusals) {
  struct Case {
    json params;
    std::string want;
  } cases[] = {
      {session("x"), "INVALID_PARAMS: source must not be empty"},
      {json{{"source", std::string(129, 's')}}, "LIMIT_EXCEEDED: source exceeds 128 characters"},
      {json{{"source", "s"}, {"sourceLabel", nullptr}}, "INVALID_PARAMS: sourceLabel must be a string"},
      {json{{"source", "s"}, {"session", session("x")}}, "INVALID_PARAMS: externalId must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = plugin_sessions::import(db_, "acme", c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error().message, c.want);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(PluginSessionImport, Batches) {
  json bad_third = session("c");
  bad_third["messages"][1]["role"] = "system";
  json spaced = session(" d ");
  struct Case {
    const char* name;
    json sessions;
    json extra;
    // Per element: status, then errorCode and errorMessage for failures.
    std::vector<std::vector<std::string>> want;
    int64_t rows_after;
  } cases[] = {
      {"empty skip", json::array(), json::object(), {}, 0},
      {"empty fail", json::array(), {{"mode", "fail"}}, {}, 0},
      {"equal ids skip", json::array({session("a"), session("a")}), {{"mode", 7}},
       {{"imported"}, {"skipped"}}, 1},
      {"equal ids fail", json::array({session("e"), session("e")}), {{"mode", "fail"}},
       {{"failed", "CONFLICT", "duplicate externalId in batch"},
        {"failed", "CONFLICT", "duplicate externalId in batch"}},
       1},
      {"second title empty, fail", json::array({session("f1"), session("f2", " "), session("f3")}),
       {{"mode", "fail"}},
       {{"failed", "INVALID_PARAMS", "title must not be empty"},
        {"failed", "INVALID_PARAMS", "title must not be empty"},
        {"failed", "INVALID_PARAMS", "title must not be empty"}},
       1},
      {"already imported, fail", json::array({session("g"), session("a")}), {{"mode", "fail"}},
       {{"failed", "CONFLICT", "externalId already exists"},
        {"failed", "CONFLICT", "externalId already exists"}},
       1},
      {"bad third, skip", json::array({session("a2"), session("b2"), bad_third, spaced}),
       json::object(),
       {{"imported"}, {"imported"}, {"failed", "INVALID_PARAMS", "unknown message role \"system\""},
        {"imported"}},
       4},
  };
  for (const auto& c : cases) {
    auto r = batch(c.sessions, c.extra);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    const json& results = (*r)["results"];
    ASSERT_EQ(results.size(), c.want.size()) << c.name;
    int64_t imported = 0, skipped = 0, failed = 0;
    for (size_t i = 0; i < c.want.size(); ++i) {
      const json& e = results[i];
      EXPECT_EQ(e["status"], c.want[i][0]) << c.name << " #" << i;
      EXPECT_EQ(e["externalId"], c.sessions[i]["externalId"]) << c.name << " #" << i;
      if (c.want[i][0] == "failed") {
        ++failed;
        EXPECT_EQ(e["errorCode"], c.want[i][1]) << c.name << " #" << i;
        EXPECT_EQ(e["errorMessage"], c.want[i][2]) << c.name << " #" << i;
        EXPECT_TRUE(e["sessionId"].is_null());
      } else {
        (c.want[i][0] == "imported" ? imported : skipped)++;
        EXPECT_TRUE(e["sessionId"].is_string());
      }
    }
    EXPECT_EQ((*r)["imported"], imported) << c.name;
    EXPECT_EQ((*r)["skipped"], skipped) << c.name;
    EXPECT_EQ((*r)["failed"], failed) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), c.rows_after) << c.name;
    EXPECT_EQ(transcript_files(), static_cast<size_t>(c.rows_after)) << c.name;
    if (std::string(c.name) == "equal ids skip") {
      EXPECT_EQ(results[0]["sessionId"], results[1]["sessionId"]);
    }
  }
  // The spaced id was stored trimmed: a later element without blanks is skipped and shows the
  // id as that call sent it.
  auto later = batch(json::array({session("d")}));
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)["results"][0]["status"], "skipped");
  EXPECT_EQ((*later)["results"][0]["externalId"], "d");

  // A fully written fail batch answers the trimmed ids.
  auto whole = batch(json::array({session(" h1 "), session("h2")}), {{"mode", "fail"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["imported"], 2);
  EXPECT_EQ((*whole)["results"][0]["externalId"], "h1");
  EXPECT_EQ((*whole)["results"][0]["status"], "imported");
}

TEST_F(PluginSessionImport, FailBatchFailuresCarryTheirOwnOrTheFirst) {
  // Two failures under one id as sent: the later one wins for that element; the clean element
  // carries the batch's first failure.
  json x_time = session("x");
  x_time["createdAt"] = "soon";
  auto r = batch(json::array({session("ok"), x_time, session("x", " ")}), {{"mode", "fail"}});
  ASSERT_TRUE(r);
  const json& res = (*r)["results"];
  EXPECT_EQ((*r)["failed"], 3);
  EXPECT_EQ(res[0]["errorMessage"], "createdAt must be RFC3339");  // the first recorded failure
  EXPECT_EQ(res[1]["errorMessage"], "title must not be empty");    // the later one under "x"
  EXPECT_EQ(res[2]["errorMessage"], "title must not be empty");
  EXPECT_EQ(res[0]["externalId"], "ok");

  auto dup = batch(json::array({session("p"), session("q"), session("p")}), {{"mode", "fail"}});
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)["results"][0]["errorMessage"], "duplicate externalId in batch");
  EXPECT_EQ((*dup)["results"][1]["errorMessage"], "duplicate externalId in batch");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
}

TEST_F(PluginSessionImport, BatchCallRefusals) {
  json many = json::array();
  for (int i = 0; i < 101; ++i) many.push_back(session("m" + std::to_string(i)));
  struct Case {
    json params;
    std::string want;
  } cases[] = {
      {{{"source", "s"}}, "INVALID_PARAMS: sessions must be an array"},
      {{{"source", "s"}, {"sessions", json::object()}}, "INVALID_PARAMS: sessions must be an array"},
      {{{"source", "s"}, {"sessions", many}}, "LIMIT_EXCEEDED: batch exceeds 100 sessions"},
      {{{"source", "s"}, {"sessions", json::array()}, {"mode", "SKIP"}},
       "INVALID_PARAMS: mode must be skip or fail"},
      {{{"source", " "}, {"sessions", json::array()}}, "INVALID_PARAMS: source must not be empty"},
  };
  for (const auto& c : cases) {
    auto r = plugin_sessions::import_batch(db_, "acme", c.params, rpc::batch_failure_words);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message, c.want);
  }
  many.erase(many.begin());
  auto hundred = plugin_sessions::import_batch(db_, "acme", {{"source", "s"}, {"sessions", many}},
                                               rpc::batch_failure_words);
  ASSERT_TRUE(hundred);
  EXPECT_EQ((*hundred)["imported"], 100);
}

TEST_F(PluginSessionImport, FailedWritesLeaveNoRowOriginOrTranscript) {
  // The transcript cannot be written: the sessions folder is a file.
  test_files::write(dir_.path() / "sessions", "not a folder");
  auto r = plugin_sessions::import(db_, "acme", sourced(session("a")));
  ASSERT_FALSE(r);
  auto b = plugin_sessions::import_batch(db_, "acme",
                                         {{"source", "s"}, {"mode", "fail"},
                                          {"sessions", json::array({session("b"), session("c")})}}, rpc::batch_failure_words);
  ASSERT_FALSE(b);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_import_origins"), 0);
  std::filesystem::remove(dir_.path() / "sessions");

  // The transaction fails at its origin insert.
  ASSERT_TRUE(db_.conn.execute_batch(
      "CREATE TRIGGER refuse_origin BEFORE INSERT ON session_import_origins BEGIN SELECT "
      "RAISE(ABORT, 'origin refused'); END"));
  auto t = plugin_sessions::import(db_, "acme", sourced(session("a")));
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message.find("origin refused"), std::string::npos);
  auto tb = plugin_sessions::import_batch(db_, "acme",
                                          {{"source", "s"}, {"mode", "fail"},
                                           {"sessions", json::array({session("b"), session("c")})}}, rpc::batch_failure_words);
  ASSERT_FALSE(tb);
  auto skip = plugin_sessions::import_batch(db_, "acme",
                                            {{"source", "s"}, {"sessions", json::array({session("d")})}}, rpc::batch_failure_words);
  ASSERT_TRUE(skip);
  EXPECT_EQ((*skip)["failed"], 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_import_origins"), 0);
  EXPECT_EQ(transcript_files(), 0u);

  // A unique violation with no recorded origin is reported as it came.
  ASSERT_TRUE(db_.conn.execute_batch(
      "DROP TRIGGER refuse_origin; CREATE TRIGGER refuse_origin BEFORE INSERT ON "
      "session_import_origins BEGIN SELECT RAISE(ABORT, 'UNIQUE constraint failed: fake'); END"));
  auto u = plugin_sessions::import(db_, "acme", sourced(session("a")));
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().message.find("UNIQUE constraint failed"), std::string::npos);
  EXPECT_EQ(transcript_files(), 0u);
}

TEST(PluginSessionFailureResult, SplitsAtTheFirstColonAndBlank) {
  EXPECT_EQ(plugin_sessions::failure_result("e", rpc::batch_failure_words(err("NOT_FOUND: a: b"))),
            (json{{"errorCode", "NOT_FOUND"},
                  {"errorMessage", "a: b"},
                  {"externalId", "e"},
                  {"sessionId", nullptr},
                  {"status", "failed"}}));
  json plain = plugin_sessions::failure_result("", rpc::batch_failure_words(err("disk:full")));
  EXPECT_EQ(plain["errorCode"], "INTERNAL");
  EXPECT_EQ(plain["errorMessage"], "disk:full");
}

// A failed entry names its failure as the call's own answer would: a code word or "INTERNAL"
// (never a path or a library's text taken for a word), and the whole text with its causes.
TEST(PluginSessionFailureResult, NamesFailuresAsTheCallsAnswerDoes) {
  auto os = [](int e, std::string text) {
    Error out = err(std::move(text));
    out.os_errno = e;
    return out;
  };
  Error sqlite = err("UNIQUE constraint failed: session_import_origins.session_id");
  sqlite.sqlite_code = 2067;
  struct Case {
    std::string name;
    Error e;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"coded", err("INVALID_PARAMS", "title must not be empty"), "INVALID_PARAMS",
       "title must not be empty"},
      {"coded, unlisted", err("PLUGIN_BUSY", "try later"), "PLUGIN_BUSY", "try later"},
      {"a code word in the text", err("CONFLICT: duplicate externalId in batch"), "CONFLICT",
       "duplicate externalId in batch"},
      {"no colon", err("disk:full"), "INTERNAL", "disk:full"},
      {"a path before the colon", err("open /data/x.db: database is locked"), "INTERNAL",
       "open /data/x.db: database is locked"},
      {"a full disk under a write",
       os(28, "No space left on device (os error 28)")
           .context("write transcript /r/sessions/s.jsonl"),
       "INTERNAL", "write transcript /r/sessions/s.jsonl: No space left on device (os error 28)"},
      {"SQLite's own text", sqlite, "INTERNAL",
       "UNIQUE constraint failed: session_import_origins.session_id"},
      {"a bare code", err("CONFLICT", ""), "INTERNAL", "CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const plugin_sessions::FailureWords words = rpc::batch_failure_words(c.e);
    EXPECT_EQ(words.code, c.code);
    EXPECT_EQ(words.message, c.message);
    // The same word, and the same text, as the call's own answer.
    const rpc::JsonRpcError answer = rpc::plugin_session_rpc_err(c.e);
    EXPECT_EQ(*answer.error_code, words.code);
    EXPECT_TRUE(answer.message.ends_with(words.message)) << answer.message;
  }
}

}  // namespace

}  // namespace session_import_test

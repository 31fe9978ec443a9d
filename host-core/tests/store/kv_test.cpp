// The key-value table and the application setting accessors.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/log_capture.h"
#include "db_test_util.h"

namespace kv_test {

using db_test::query_int;
using db_test::query_text;
using nlohmann::json;

namespace {

class KvTest : public ::testing::Test {
 protected:
  void SetUp() override { db = db_test::open_db(dir / "tarn.sqlite"); }
  test_files::TempDir dir;
  db::model::Database db;
};

TEST_F(KvTest, GetSetDelete) {
  EXPECT_EQ(*db.kv_get("ns", "k"), std::nullopt);
  ASSERT_TRUE(db.kv_set("ns", "k", json{{"a", 1}}));
  EXPECT_EQ(**db.kv_get("ns", "k"), (json{{"a", 1}}));
  EXPECT_EQ(*db.kv_get("other", "k"), std::nullopt);  // the namespace is part of the key
  ASSERT_TRUE(db.kv_delete("ns", "k"));
  EXPECT_EQ(*db.kv_get("ns", "k"), std::nullopt);
  EXPECT_TRUE(db.kv_delete("ns", "k"));  // a missing row is no error
}

TEST_F(KvTest, SecondSetReplacesTheValueAndTime) {
  ASSERT_TRUE(db.kv_set("ns", "k", json("first")));
  db.conn.execute("UPDATE kv SET updated_at = 5");
  ASSERT_TRUE(db.kv_set("ns", "k", json("second")));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM kv"), 1);
  EXPECT_EQ(**db.kv_get("ns", "k"), json("second"));
  EXPECT_GT(query_int(db.conn, "SELECT updated_at FROM kv"), 5);
}

TEST_F(KvTest, ValuesAreStoredAsCompactSortedJson) {
  json v = json::parse(R"({"z": [1, 2.0, -3, 18446744073709551615], "a": {"y": null, "b": true},
                          "s": "é \"q\" \\ \u0001 /"})");
  ASSERT_TRUE(db.kv_set("ns", "k", v));
  EXPECT_EQ(query_text(db.conn, "SELECT value_json FROM kv"),
            "{\"a\":{\"b\":true,\"y\":null},\"s\":\"é \\\"q\\\" \\\\ \\u0001 /\",\"z\":[1,2.0,-3,"
            "18446744073709551615]}");
  auto back = **db.kv_get("ns", "k");
  EXPECT_EQ(back, v);
  EXPECT_TRUE(back["z"][1].is_number_float());
  EXPECT_TRUE(back["z"][3].is_number_unsigned());
  for (const json& scalar : {json(nullptr), json(false), json(3), json("x"), json::array()}) {
    ASSERT_TRUE(db.kv_set("ns", "scalar", scalar));
    EXPECT_EQ(**db.kv_get("ns", "scalar"), scalar);
  }
}

TEST_F(KvTest, StoredTextThatIsNotJsonFails) {
  db.conn.execute("INSERT INTO kv VALUES ('ns', 'bad', '{oops', 1)");
  auto v = db.kv_get("ns", "bad");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message.find("parse error"), std::string::npos) << v.error().message;
}

TEST_F(KvTest, AppSettingsDropTheRetiredMember) {
  json settings = {{"defaultMode", "plan"}, {"planApprovalPermissionMode", "ask"}};
  ASSERT_TRUE(db.set_setting("app", settings));
  EXPECT_EQ(query_text(db.conn, "SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'"),
            "{\"defaultMode\":\"plan\"}");
  EXPECT_TRUE(settings.contains("planApprovalPermissionMode"));  // caller's value untouched

  // A stored row that still has it is returned without it and left as stored.
  db.conn.execute(
      "UPDATE kv SET value_json = '{\"defaultMode\":\"agent\",\"planApprovalPermissionMode\":1}'");
  EXPECT_EQ(**db.get_setting("app"), (json{{"defaultMode", "agent"}}));
  EXPECT_NE(query_text(db.conn, "SELECT value_json FROM kv").find("planApproval"),
            std::string::npos);

  // Other keys and non-object values are stored unchanged.
  json other = {{"planApprovalPermissionMode", "x"}};
  ASSERT_TRUE(db.set_setting("currentProjectId", other));
  EXPECT_EQ(**db.get_setting("currentProjectId"), other);
  ASSERT_TRUE(db.set_setting("app", json::array({"planApprovalPermissionMode"})));
  EXPECT_EQ(**db.get_setting("app"), json::array({"planApprovalPermissionMode"}));
  EXPECT_EQ(*db.get_setting("missing"), std::nullopt);
}

// Every reader of the application settings but configuration sync takes a damaged stored text as
// none; the damage is logged once per text and never quoted, since the settings may hold a
// secret (a proxy password, say). get_setting, which configuration sync reads through, still
// fails, and neither its message quotes the text.
TEST_F(KvTest, DamagedAppSettingsReadAsNoneWithOneWarningThatQuotesNothing) {
  const std::string secret = "hunter2";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut inside a string", R"({"networkProxy":{"url":"http://user:)" + secret + "@proxy"},
      {"cut after a key", R"({"networkProxy":{"url":")" + secret + R"("},"theme")"},
      {"a bare word", secret + "-not-json"},
      {"a bad escape", R"({"x":"\q)" + secret + R"("})"},
      {"invalid UTF-8", "{\"x\":\"" + secret + "\xff\"}"},
      {"trailing text", R"({"theme":"dark"} )" + secret},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(db.conn.execute(
        "INSERT INTO kv VALUES ('app', 'app', ?1, 1) "
        "ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json",
        text));
    test_log::LogCapture log;
    for (int i = 0; i < 3; ++i) {
      auto read = db.read_app_settings();
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, std::nullopt);
    }
    const std::string logged = log.text();
    size_t warnings = 0;
    for (size_t at = logged.find("stored settings cannot be read"); at != std::string::npos;
         at = logged.find("stored settings cannot be read", at + 1))
      ++warnings;
    EXPECT_EQ(warnings, 1u) << logged;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    for (auto failed : {db.get_setting("app"), db.kv_get("app", "app")}) {
      ASSERT_FALSE(failed);
      EXPECT_TRUE(failed.error().message.starts_with("parse error: ")) << failed.error().message;
      EXPECT_EQ(failed.error().message.find(secret), std::string::npos) << failed.error().message;
    }
  }
  // A readable value is read as get_setting reads it; nothing stored is none.
  ASSERT_TRUE(db.conn.execute(
      "UPDATE kv SET value_json = '{\"theme\":\"light\",\"planApprovalPermissionMode\":1}'"));
  EXPECT_EQ(**db.read_app_settings(), (json{{"theme", "light"}}));
  ASSERT_TRUE(db.kv_delete("app", "app"));
  EXPECT_EQ(*db.read_app_settings(), std::nullopt);
}

// A value of another SQLite type than text (damage to a record's header makes one; the column's
// text affinity is lifted here for the write, as such damage bypasses it) is unreadable to every
// reader, as a damaged text is: none for the settings readers, a failure naming it for the
// others, and set_setting keeps it aside before it stores anew.
TEST_F(KvTest, AValueOfAnotherTypeThanTextIsUnreadableToEveryReader) {
  const std::pair<const char*, const char*> cases[] = {
      {"blob", "CAST('{\"theme\":\"light\"}' AS BLOB)"}, {"integer", "42"}, {"real", "4.5"}};
  auto retype = [&](const std::string& from, const std::string& to) {
    const int64_t v = query_int(db.conn, "PRAGMA schema_version");
    ASSERT_TRUE(db.conn.execute_batch(
        "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, '" + from +
        "', '" + to + "') WHERE name = 'kv'; PRAGMA schema_version = " + std::to_string(v + 1) +
        "; PRAGMA writable_schema = RESET;"));
  };
  for (const auto& [type, literal] : cases) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(db.conn.execute_batch("DELETE FROM kv;"));
    retype("value_json TEXT NOT NULL", "value_json NOT NULL");
    for (const char* key : {"app", "other"}) {
      ASSERT_TRUE(db.conn.execute_batch(std::string("INSERT INTO kv VALUES ('app', '") + key +
                                        "', " + literal + ", 1);"));
    }
    retype("value_json NOT NULL", "value_json TEXT NOT NULL");
    EXPECT_EQ(query_text(db.conn, "SELECT typeof(value_json) FROM kv WHERE key = 'app'"), type);

    test_log::LogCapture log;
    auto settings = db.read_app_settings();
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(*settings, std::nullopt);
    EXPECT_NE(log.text().find("stored settings cannot be read"), std::string::npos) << log.text();
    auto text = db.kv_get_text("app", "other");
    auto value = db.kv_get("app", "other");
    auto setting = db.get_setting("app");
    ASSERT_FALSE(text);
    ASSERT_FALSE(value);
    ASSERT_FALSE(setting);
    for (const Error* failed : {&text.error(), &value.error(), &setting.error()}) {
      EXPECT_EQ(failed->code, db::model::kUnreadableValue);
      EXPECT_TRUE(failed->message.starts_with("UNREADABLE_VALUE: stored value app/"))
          << failed->message;
    }
    // New settings are stored; the unreadable value is kept aside (a number as its text: the
    // renamed row is written through the column's affinity).
    ASSERT_TRUE(db.set_setting("app", json{{"theme", "dark"}}));
    EXPECT_EQ(**db.read_app_settings(), (json{{"theme", "dark"}}));
    EXPECT_EQ(query_text(db.conn, "SELECT typeof(value_json) FROM kv WHERE key LIKE 'app.unreadable-%'"),
              std::string(type) == "blob" ? "blob" : "text");
  }
}

// A damaged text is kept aside too before new settings replace it; readable settings are not.
TEST_F(KvTest, NewSettingsKeepADamagedTextAside) {
  ASSERT_TRUE(db.set_setting("app", json{{"theme", "light"}}));
  ASSERT_TRUE(db.set_setting("app", json{{"theme", "dark"}}));
  EXPECT_EQ(query_int(db.conn, "SELECT COUNT(*) FROM kv"), 1);
  ASSERT_TRUE(db.conn.execute("UPDATE kv SET value_json = '{\"theme\":\"li'"));
  ASSERT_TRUE(db.set_setting("app", json{{"theme", "dark"}}));
  EXPECT_EQ(query_text(db.conn, "SELECT value_json FROM kv WHERE key LIKE 'app.unreadable-%'"),
            "{\"theme\":\"li");
  EXPECT_EQ(**db.read_app_settings(), (json{{"theme", "dark"}}));
}

}  // namespace

}  // namespace kv_test

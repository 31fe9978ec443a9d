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

}  // namespace

}  // namespace kv_test

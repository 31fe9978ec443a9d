#include "db/audit_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "common/files.h"
#include "db/connection.h"
#include "db/model.h"
#include "timestamps.h"

namespace audit_log_test {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

class AuditLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = db::Connection::open(dir_ / "tarn.sqlite");
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    auto s = db::model::Database::create_schema(conn_);
    ASSERT_TRUE(s) << s.error().message;
  }
  void TearDown() override { conn_.close(); }

  struct Row {
    int64_t ts;
    std::string kind;
    std::optional<std::string> session_id;
    std::string payload;
  };
  std::vector<Row> rows() {
    std::vector<Row> out;
    auto st = conn_.prepare("SELECT ts, kind, session_id, payload_json FROM audit_log ORDER BY id");
    EXPECT_TRUE(st);
    while (*st->step()) {
      out.push_back({*st->get_i64(0), *st->get_text(1), *st->get_opt_text(2), *st->get_text(3)});
    }
    return out;
  }

  test_files::TempDir tmp_{"velt-audit"};
  fs::path dir_ = tmp_.path();
  db::Connection conn_;
};

TEST_F(AuditLogTest, StoresRedactedCompactSortedPayload) {
  const int64_t before = db::now_ms();
  ASSERT_TRUE(audit::append_to(conn_, "tool_execute", std::string("s1"),
                               json{{"zeta", "ok"},
                                    {"apiKey", "sk-1"},
                                    {"n", 1.0},
                                    {"cmd", "curl -H 'Authorization: Bearer abcdefghijk'"}}));
  ASSERT_TRUE(audit::append_to(conn_, "custom", std::nullopt, json::array({"é", "/tmp/x"})));
  const int64_t after = db::now_ms();
  auto r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_GE(r[0].ts, before);
  EXPECT_LE(r[0].ts, after);
  EXPECT_EQ(r[0].kind, "tool_execute");
  EXPECT_EQ(r[0].session_id, "s1");
  EXPECT_EQ(
      r[0].payload,
      R"({"apiKey":"***REDACTED***","cmd":"curl -H 'Authorization: ***REDACTED*** ***REDACTED***'","n":1.0,"zeta":"ok"})");
  EXPECT_EQ(r[1].kind, "custom");
  EXPECT_EQ(r[1].session_id, std::nullopt);
  EXPECT_EQ(r[1].payload, "[\"é\",\"<local-path>\"]");
}

// Pads a payload of strings of 'x' so that its compact text has exactly `bytes` bytes.
json payload_of_size(size_t bytes) {
  json obj = json::object();
  for (int i = 0; i < 6; ++i) obj["k" + std::to_string(i)] = std::string(1300, 'x');
  const size_t base = obj.dump().size();
  obj["k5"] = std::string(1300 + (bytes - base), 'x');
  EXPECT_EQ(obj.dump().size(), bytes);
  return obj;
}

TEST_F(AuditLogTest, SizeCapAndSummaries) {
  // Exactly at the limit: stored as it is.
  const json at_limit = payload_of_size(8192);
  ASSERT_TRUE(audit::append_to(conn_, "k", std::nullopt, at_limit));
  // One byte over: an object summary.
  ASSERT_TRUE(audit::append_to(conn_, "k", std::nullopt, payload_of_size(8193)));
  // A list of 100 objects: cut to 33 items, still too long.
  json list = json::array();
  for (int i = 0; i < 100; ++i) list.push_back(json{{"text", std::string(300, 'y')}});
  ASSERT_TRUE(audit::append_to(conn_, "k", std::nullopt, list));
  // A long string of four-byte characters: cut to 2048 characters, still too long.
  std::string keys;
  for (int i = 0; i < 3000; ++i) keys += "\U0001F511";
  ASSERT_TRUE(audit::append_to(conn_, "k", std::nullopt, keys));
  // An object with more than 48 keys: the summary names the first 48.
  json wide = json::object();
  for (int i = 0; i < 60; ++i)
    wide[(i < 10 ? "f0" : "f") + std::to_string(i)] = std::string(200, 'z');
  ASSERT_TRUE(audit::append_to(conn_, "k", std::nullopt, wide));

  auto r = rows();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_TRUE(r[0].payload == at_limit.dump()) << r[0].payload.size();
  EXPECT_EQ(
      r[1].payload,
      R"({"fields":["k0","k1","k2","k3","k4","k5"],"originalBytes":8193,"truncated":true,"type":"object"})");

  json cut = json::array();
  for (int i = 0; i < 32; ++i) cut.push_back(json{{"text", std::string(300, 'y')}});
  cut.push_back("[68 items omitted]");
  EXPECT_EQ(r[2].payload, json({{"itemCount", 33},
                                {"originalBytes", cut.dump().size()},
                                {"truncated", true},
                                {"type", "array"}})
                              .dump());
  EXPECT_EQ(r[3].payload, R"({"originalBytes":8208,"truncated":true,"type":"value"})");

  const json summary = json::parse(r[4].payload);
  ASSERT_EQ(summary["fields"].size(), 48u);
  EXPECT_EQ(summary["fields"][0], "_omittedFields");
  EXPECT_EQ(summary["fields"][47], "f46");
  EXPECT_EQ(summary["type"], "object");
}

TEST_F(AuditLogTest, DatabaseErrorIsReturnedAndNothingWritten) {
  ASSERT_TRUE(conn_.execute_batch("DROP TABLE audit_log;"));
  auto st = audit::append_to(conn_, "k", std::nullopt, json::object());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("no such table"), std::string::npos) << st.error().message;
}

}  // namespace

}  // namespace audit_log_test

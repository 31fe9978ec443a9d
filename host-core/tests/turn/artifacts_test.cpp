#include "turn/artifacts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"
#include "timestamps.h"

namespace {

class Artifacts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::model::Database::open(dir_.path() / "tarn.sqlite");
    ASSERT_TRUE(opened) << opened.error().message;
    db_ = std::move(*opened);
    for (const char* id : {"a", "b"}) {
      auto n = db_.conn.execute(
          "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, 1, 1)", id,
          std::string("Session ") + id);
      ASSERT_TRUE(n) << n.error().message;
    }
  }

  void record(const char* session, const char* path, const char* op,
              std::optional<std::string> turn) {
    auto s = artifacts::record_on(db_.conn, session, path, op, turn);
    ASSERT_TRUE(s) << s.error().message;
  }

  // (op, turn_id or "-", updated_at) of the stored row.
  std::tuple<std::string, std::string, int64_t> row(const char* session, const char* path) {
    auto st = db_.conn.prepare(
        "SELECT op, COALESCE(turn_id, '-'), updated_at FROM artifacts WHERE session_id = ?1 AND "
        "path = ?2");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(session, path));
    auto found = st->step();
    EXPECT_TRUE(found && *found) << session << " " << path;
    if (!found || !*found) return {};
    return {*st->get_text(0), *st->get_text(1), *st->get_i64(2)};
  }

  void insert(const std::string& session, const std::string& path, int64_t at) {
    auto n = db_.conn.execute(
        "INSERT INTO artifacts (session_id, path, op, updated_at) VALUES (?1, ?2, 'write', ?3)",
        session, path, at);
    ASSERT_TRUE(n) << n.error().message;
  }

  std::vector<std::string> paths(std::optional<std::string> session, int64_t limit) {
    auto l = artifacts::list(db_.conn, session, limit);
    EXPECT_TRUE(l) << (l ? "" : l.error().message);
    std::vector<std::string> out;
    if (l)
      for (const auto& a : *l) out.push_back(a.path);
    return out;
  }

  test_files::TempDir dir_{"velt-artifacts"};
  db::model::Database db_;
};

TEST_F(Artifacts, RecordingAgainRefreshesOneEntryAndKeepsItsTurn) {
  const int64_t before = db::now_ms();
  record("a", "/w/x.txt", "write", "t1");
  ASSERT_TRUE(db_.conn.execute("UPDATE artifacts SET updated_at = 5"));

  // An edit without a turn id: the op and time change, the first turn stays.
  record("a", "/w/x.txt", "edit", std::nullopt);
  auto [op, turn, at] = row("a", "/w/x.txt");
  EXPECT_EQ(op, "edit");
  EXPECT_EQ(turn, "t1");
  EXPECT_GE(at, before);

  // A later write with a turn id takes that turn.
  record("a", "/w/x.txt", "write", "t2");
  EXPECT_EQ(std::get<1>(row("a", "/w/x.txt")), "t2");
  EXPECT_EQ(std::get<0>(row("a", "/w/x.txt")), "write");

  // The same path in another session is an entry of its own.
  record("b", "/w/x.txt", "write", std::nullopt);
  EXPECT_EQ(std::get<1>(row("b", "/w/x.txt")), "-");
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM artifacts"), 2);
}

TEST_F(Artifacts, RecordingForAMissingSessionFails) {
  auto s = artifacts::record_on(db_.conn, "nope", "/w/x.txt", "write", std::nullopt);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("FOREIGN KEY"), std::string::npos) << s.error().message;
  EXPECT_EQ(*db_.conn.query_i64("SELECT COUNT(*) FROM artifacts"), 0);
}

TEST_F(Artifacts, ListsNewestFirstWithTheSessionTitle) {
  insert("a", "old", 1000);
  insert("b", "mid", 2000);
  insert("a", "new", 3000);
  EXPECT_EQ(paths(std::nullopt, 200), (std::vector<std::string>{"new", "mid", "old"}));
  EXPECT_EQ(paths("a", 200), (std::vector<std::string>{"new", "old"}));
  EXPECT_TRUE(paths("", 200).empty());
  EXPECT_TRUE(paths("zzz", 200).empty());

  ASSERT_TRUE(db_.conn.execute("UPDATE sessions SET title = 'Renamed' WHERE id = 'a'"));
  auto l = artifacts::list(db_.conn, "a", 1);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].to_json(), (nlohmann::json{{"sessionId", "a"},
                                               {"sessionTitle", "Renamed"},
                                               {"path", "new"},
                                               {"op", "write"},
                                               {"updatedAt", "1970-01-01T00:00:03.000Z"}}));
}

TEST_F(Artifacts, EntriesOfSessionsMarkedDeletedAreStillListed) {
  insert("a", "kept", 1000);
  ASSERT_TRUE(db_.conn.execute("UPDATE sessions SET deleted_at = 5 WHERE id = 'a'"));
  EXPECT_EQ(paths(std::nullopt, 200), std::vector<std::string>{"kept"});
  // A removed session row takes its entries with it.
  ASSERT_TRUE(db_.conn.execute("DELETE FROM sessions WHERE id = 'a'"));
  EXPECT_TRUE(paths(std::nullopt, 200).empty());
}

TEST_F(Artifacts, LimitIsClampedToOneThroughFiveHundred) {
  {
    auto tx = db_.conn.transaction();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 520; ++i) insert("a", "p" + std::to_string(i), i);
    ASSERT_TRUE(tx->commit());
  }
  struct Case {
    int64_t limit;
    size_t listed;
  } cases[] = {{0, 1}, {-7, 1}, {1, 1}, {200, 200}, {500, 500}, {1000, 500}, {INT64_MAX, 500}};
  for (const auto& c : cases) EXPECT_EQ(paths(std::nullopt, c.limit).size(), c.listed) << c.limit;
  EXPECT_EQ(paths(std::nullopt, 0), std::vector<std::string>{"p519"});
}

TEST_F(Artifacts, AnUnreadableRowFailsTheWholeList) {
  insert("a", "good", 2000);
  ASSERT_TRUE(db_.conn.execute(
      "INSERT INTO artifacts (session_id, path, op, updated_at) VALUES ('a', 'bad', 'write', "
      "'soon')"));
  auto l = artifacts::list(db_.conn, std::nullopt, 200);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message.find("updated_at"), std::string::npos) << l.error().message;
}

}  // namespace

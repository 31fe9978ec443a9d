// Carrying rows past a damaged page: a table of many pages with one leaf in its middle zeroed
// loses that leaf's rows only, for a rowid table (read on from the first rowid that reads again)
// and for a table without rowid (read from both ends).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"
#include "db/recovery.h"
#include "store/migrations_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCarryRows = 3000;

std::vector<int64_t> leaf_pages_of(const fs::path& file, const std::string& table, int* page_size) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  const std::string sql =
      "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM dbstat WHERE name = '" +
      table + "' AND pagetype = 'leaf' ORDER BY pageno";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
  std::vector<int64_t> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    out.push_back(sqlite3_column_int64(st, 0));
    *page_size = sqlite3_column_int(st, 1);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

int64_t count_in(const fs::path& file, const std::string& sql) {
  auto db = db::model::Database::open(file);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return -1;
  auto n = db->conn.query_i64(sql);
  EXPECT_TRUE(n) << sql;
  return n.value_or(-1);
}

TEST(RecoveryCopy, AZeroedLeafInTheMiddleCostsOnlyItsRows) {
  struct Case {
    const char* table;
    const char* fill;    // kCarryRows rows, numbered 1..kCarryRows by `number`
    const char* number;  // the row number, as SQL over the table
  };
  const Case cases[] = {
      {"projects",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO projects (id, path, name, created_at, last_opened_at) "
       "SELECT i, '/p/' || i, printf('%.100c', 'x'), 1, 1 FROM n;",
       "id"},
      {"kv",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO kv (ns, key, value_json, updated_at) "
       "SELECT 'n', printf('%05d', i), '\"' || printf('%.100c', 'x') || '\"', 1 FROM n;",
       "CAST(key AS INTEGER)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    test_files::TempDir tmp("velt-recovery-copy");
    const fs::path file = tmp.path() / "tarn.sqlite";
    {
      auto db = db::model::Database::open(file);
      ASSERT_TRUE(db) << db.error().message;
      ASSERT_TRUE(db->conn.execute_batch(c.fill));
    }
    int page_size = 0;
    const std::vector<int64_t> leaves = leaf_pages_of(file, c.table, &page_size);
    ASSERT_GE(leaves.size(), 20u) << "the table spans many pages";
    {
      std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp((leaves[leaves.size() / 2] - 1) * page_size);
      const std::string zeros(static_cast<size_t>(page_size), '\0');
      f.write(zeros.data(), page_size);
    }

    auto report = db::recovery::recover(file, "test");
    ASSERT_TRUE(report) << report.error().message;
    // The fresh file carries the report for the start that delivers it; the rows counted below
    // are the carried ones.
    {
      auto fresh = db::Connection::open(file, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(fresh);
      auto stored = db::recovery::stored_report(*fresh);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->reason, "test");
      EXPECT_EQ(stored->kept, report->kept);
      ASSERT_TRUE(db::recovery::clear_report(*fresh));
    }
    const db::recovery::TableOutcome* out = nullptr;
    for (const auto& t : report->tables)
      if (t.name == c.table) out = &t;
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(out->complete);
    EXPECT_EQ(out->damaged_spots, 1);
    // One leaf holds a few dozen rows; the neighbours of the damage are carried.
    const int64_t per_leaf = kCarryRows / static_cast<int64_t>(leaves.size()) + 1;
    EXPECT_LT(out->carried, kCarryRows);
    EXPECT_GE(out->carried, kCarryRows - 2 * per_leaf);
    const std::string table = c.table;
    EXPECT_EQ(count_in(file, "SELECT COUNT(*) FROM " + table), out->carried);
    EXPECT_EQ(count_in(file, "SELECT MIN(" + std::string(c.number) + ") FROM " + table), 1);
    EXPECT_EQ(count_in(file, "SELECT MAX(" + std::string(c.number) + ") FROM " + table), kCarryRows);
    // The rows lost are one run: everything else is there.
    EXPECT_EQ(count_in(file, "SELECT COUNT(*) FROM (SELECT n - LAG(n) OVER (ORDER BY n) AS step "
                          "FROM (SELECT " + std::string(c.number) + " AS n FROM " + table +
                              ")) WHERE step > 1"),
              1);
    // The damaged file is kept, the fresh one passes SQLite's own check.
    ASSERT_FALSE(report->kept.empty());
    EXPECT_EQ(report->kept[0].filename().string().rfind("tarn.sqlite.damaged-", 0), 0u);
    for (const auto& k : report->kept) EXPECT_TRUE(fs::exists(k)) << k;
    auto fresh = db::model::Database::open(file);
    ASSERT_TRUE(fresh);
    auto check = fresh->conn.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->get_text(0).value_or(""), "ok");
  }
}


void raw_exec(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close_v2(db);
}

const db::recovery::TableOutcome* outcome_of(const db::recovery::Report& r, const std::string& t) {
  for (const auto& o : r.tables)
    if (o.name == t) return &o;
  return nullptr;
}

// A row the fresh database refuses (here: values an older build let in) is lost alone, but
// counted: its table is incomplete and the row counts as dropped. A refused message leaves
// nothing behind in the search index, which is rebuilt from the messages that came over.
TEST(RecoveryCopy, RowsTheFreshDatabaseRefusesAreCountedAndLeaveNoSearchEntry) {
  test_files::TempDir tmp("velt-recovery-refused");
  const fs::path file = tmp.path() / "tarn.sqlite";
  {
    auto db = db::model::Database::open(file);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->conn.execute_batch(
        "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1), ('s2', 1, 1);"
        "INSERT INTO messages (id, session_id, seq, role, text, created_at) VALUES "
        "('m1', 's1', 1, 'user', 'carried words', 1), ('m2', 's1', 2, 'user', 'refused words', 1);"));
  }
  // A schema without the role's NOT NULL and a thinking level outside its check.
  raw_exec(file,
           "PRAGMA writable_schema = ON;"
           "UPDATE sqlite_master SET sql = replace(sql, 'role TEXT NOT NULL', 'role TEXT') "
           "WHERE name = 'messages';");
  raw_exec(file,
           "UPDATE messages SET role = NULL WHERE id = 'm2';"
           "PRAGMA ignore_check_constraints = ON;"
           "UPDATE sessions SET thinking_level = 'bogus' WHERE id = 's2';");

  auto report = db::recovery::recover(file, "test");
  ASSERT_TRUE(report) << report.error().message;
  for (const auto& [table, carried] : {std::pair{"messages", 1}, std::pair{"sessions", 1}}) {
    const auto* out = outcome_of(*report, table);
    ASSERT_NE(out, nullptr) << table;
    EXPECT_EQ(out->carried, carried) << table;
    EXPECT_EQ(out->dropped, 1) << table;
    EXPECT_FALSE(out->complete) << table;
    EXPECT_EQ(out->damaged_spots, 0) << table;
  }
  EXPECT_EQ(count_in(file, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'refused'"), 0);
  EXPECT_EQ(count_in(file, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'carried'"), 1);
  auto db = db::model::Database::open(file);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->conn.execute_batch(
      "INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1);"));
}

// A damaged file of an older schema is carried at its own version and then brought forward by
// the migrations, so what they do to values happens to the carried rows: a mode of a release
// gone is rewritten, a turn left running is ended. No backup of recovery's own file is left.
TEST(RecoveryCopy, AnOlderSchemaIsCarriedThroughTheMigrations) {
  test_files::TempDir tmp("velt-recovery-old");
  const fs::path file = tmp.path() / "tarn.sqlite";
  migrations_test::build_fixture(file, 7);
  raw_exec(file,
           "INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('c', 'chat', 1, 1);"
           "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 'c', 'running', 1);"
           "INSERT INTO kv VALUES ('app', 'app', '{\"defaultMode\":\"chat\"}', 1);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
           "INSERT INTO audit_log (ts, kind, payload_json) SELECT 1, 'k', "
           "'\"' || hex(randomblob(300)) || '\"' FROM n;"
           "PRAGMA wal_checkpoint(TRUNCATE);");
  int page_size = 0;
  const std::vector<int64_t> leaves = leaf_pages_of(file, "audit_log", &page_size);
  ASSERT_GE(leaves.size(), 3u);
  {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp((leaves[1] - 1) * page_size);
    const std::string zeros(static_cast<size_t>(page_size), '\0');
    f.write(zeros.data(), page_size);
  }

  auto opened = db::recovery::open_database(file);
  ASSERT_TRUE(opened) << error_report(opened.error());
  ASSERT_TRUE(opened->report);
  const auto* audit = outcome_of(*opened->report, "audit_log");
  ASSERT_NE(audit, nullptr);
  EXPECT_FALSE(audit->complete);
  auto& conn = opened->db.conn;
  EXPECT_EQ(*conn.query_i64("PRAGMA user_version"), 21);
  EXPECT_EQ(*conn.query_i64("SELECT COUNT(*) FROM sessions WHERE id = 'c' AND mode = 'plan'"), 1);
  EXPECT_EQ(*conn.query_i64("SELECT COUNT(*) FROM turns WHERE id = 't' AND status = 'aborted' "
                            "AND error_code = 'TURN_ABORTED'"),
            1);
  auto settings = opened->db.kv_get("app", "app");
  ASSERT_TRUE(settings && *settings);
  EXPECT_EQ((**settings)["defaultMode"], "plan");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
  for (const auto& n : names) {
    EXPECT_EQ(n.find(".bak"), std::string::npos) << n;
    EXPECT_EQ(n.find("recovering"), std::string::npos) << n;
  }
}

}  // namespace

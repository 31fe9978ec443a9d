// Carrying rows past a damaged page: a table of many pages with one leaf in its middle zeroed
// loses that leaf's rows only, for a rowid table (read on from the first rowid that reads again)
// and for a table without rowid (read from both ends).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"
#include "db/recovery.h"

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

}  // namespace

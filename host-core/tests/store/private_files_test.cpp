// The database and its backups are private to their owner, and the schema reaches the main file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "db/connection.h"
#include "db/model.h"
#include "migrations_fixture.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process umask for one scope.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Opens `path` alone (no -wal beside it) and checks it holds the whole current schema.
void expect_complete_schema_without_wal(const fs::path& main_file, const fs::path& fresh_copy) {
  fs::create_directories(fresh_copy.parent_path());
  fs::copy_file(main_file, fresh_copy);
  ASSERT_FALSE(fs::exists(fresh_copy.string() + "-wal"));
  auto c = db::Connection::open(fresh_copy);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c->query_i64("PRAGMA user_version"), 21);
  auto tables = c->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
  ASSERT_TRUE(tables);
  EXPECT_GT(*tables, 20);
  EXPECT_EQ(*c->query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions'"), 1);
}

TEST(PrivateFiles, NewDatabaseAndItsWalAreOwnerOnlyWhateverTheUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test_files::TempDir dir("velt-private");
    Umask scoped(mask);
    const fs::path path = dir / "tarn.sqlite";
    auto db = db::model::Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    // Write something so the -wal and -shm files are in use.
    ASSERT_TRUE(db->conn.execute_batch("CREATE TABLE scratch_t (x); INSERT INTO scratch_t VALUES (1);"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-wal"), 0600u);
    EXPECT_EQ(mode_of(path.string() + "-shm"), 0600u);
  }
}

TEST(PrivateFiles, ExistingDatabaseKeepsItsMode) {
  test_files::TempDir dir("velt-private");
  const fs::path path = dir / "tarn.sqlite";
  { ASSERT_TRUE(db::model::Database::open(path)); }
  fs::permissions(path, fs::perms(0640));
  auto db = db::model::Database::open(path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(mode_of(path), 0640u);
}

TEST(PrivateFiles, MigrationBackupsAreOwnerOnly) {
  for (mode_t mask : {mode_t(0), mode_t(022)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    test_files::TempDir dir("velt-private");
    Umask scoped(mask);
    const fs::path path = dir / "tarn.sqlite";
    migrations_test::build_fixture(path, 17);
    auto db = db::model::Database::open(path);
    ASSERT_TRUE(db) << db.error().message;
    int backups = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().extension() != ".bak") continue;
      ++backups;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
    EXPECT_GT(backups, 0);
  }
}

TEST(PrivateFiles, FreshSchemaIsInTheMainFile) {
  test_files::TempDir dir("velt-private");
  auto db = db::model::Database::open(dir / "live" / "tarn.sqlite");  // stays open: WAL in use
  ASSERT_TRUE(db) << db.error().message;
  expect_complete_schema_without_wal(dir / "live" / "tarn.sqlite", dir / "copy" / "tarn.sqlite");
}

TEST(PrivateFiles, MigratedSchemaIsInTheMainFile) {
  test_files::TempDir dir("velt-private");
  const fs::path path = dir / "live" / "tarn.sqlite";
  fs::create_directories(path.parent_path());
  migrations_test::build_fixture(path, 12);
  auto db = db::model::Database::open(path);
  ASSERT_TRUE(db) << db.error().message;
  expect_complete_schema_without_wal(path, dir / "copy" / "tarn.sqlite");
}

}  // namespace

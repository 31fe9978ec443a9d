#include "db/model.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "db/collaboration_settlement.h"
#include "db/log_force.h"
#include "db/migrations.h"
#include "db/schema.h"
#include "db/search_contains.h"
#include "db/wal_batching.h"
#include "platform/fd.h"

namespace db::model {

namespace fs = std::filesystem;

namespace {

// mmap_size: reads of the first 256 MiB of the file go through a memory map instead of a pread
// copy into the page cache. Long scans (a year of token-usage history is a pass over most of
// the turns table, far more than the 16 MB cache holds) then read pages in place. The map stays
// for the life of the connection: mapping afresh for each scan costs more in page faults than
// it saves. Writes never go through the map, so what reaches the disk and when is unchanged.
// The price is how a read error of the device surfaces: as SIGBUS, ending the host, where a
// pread would have failed the one statement with SQLITE_IOERR.
constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -16000;"
    "PRAGMA mmap_size = 268435456;"
    "PRAGMA trusted_schema = ON;";

// Reads the schema version and refuses files this build must not touch, before anything (even
// the journal mode) is written: tables without a version, or a version it does not know.
Result<int64_t> placeable_version(db::Connection& conn, const fs::path& path) {
  auto version = conn.query_i64("PRAGMA user_version");
  if (!version) return fail(std::move(version.error()));
  if (*version == 0) {
    auto tables = conn.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
    if (!tables) return fail(std::move(tables.error()));
    if (*tables > 0) {
      return fail_text(fmt::format(
          "database {} has tables but no schema version; refusing to touch it", path.string()));
    }
  } else if (*version < 0 || *version > kSchemaVersion) {
    return fail_text(fmt::format("database schema version {} is newer than supported {}", *version,
                                 kSchemaVersion));
  }
  return *version;
}

// The database holds the settings (a proxy password among them), the audit log and the session
// index: a new file is made private to its owner before SQLite writes a byte, and SQLite gives
// its -wal and -shm files the mode of the main file. An existing file keeps its mode.
Status create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return fail(err(platform::os_error_text(errno)).context("create " + path.string()));
}

// Moves every committed page into the main file, so that the schema does not live only in the
// -wal file (a copy or backup without it would open as an empty database).
Status checkpoint_into_main_file(db::Connection& conn, std::string_view after) {
  if (auto s = conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); !s)
    return fail(
        std::move(s.error()).context(fmt::format("checkpoint the database after {}", after)));
  return {};
}

struct Opened {
  Database db;
  int64_t version = 0;  // checked by placeable_version
};

Result<Opened> open_connection(const fs::path& path) {
  Opened out;
  Database& db = out.db;
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail_text(ec.message());
    db.root = parent;
  } else {
    db.root = ".";
  }
  if (auto s = create_private_file(path); !s)
    return fail(std::move(s.error()).context("open sqlite"));
  // Commits write their log in one call instead of two per page (see wal_batching.h).
  auto uri = db::wal_batching_uri(path);
  if (!uri) return fail(std::move(uri.error()).context("open sqlite"));
  auto conn = db::Connection::open(*uri);
  if (!conn) return fail(std::move(conn.error()).context("open sqlite"));
  db.conn = std::move(*conn);
  auto version = placeable_version(db.conn, path);
  if (!version) return fail(std::move(version.error()));
  out.version = *version;
  TRY(db.conn.execute_batch(kPragmas));
  db.conn.set_cache_capacity(db::Connection::kDefaultCacheCapacity);
  return out;
}

}  // namespace

Status Database::create_schema(db::Connection& conn) {
  if (auto s = conn.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !s) return s;
  // Switching the journal to WAL has already written the file header, which fixes the vacuum
  // mode; on the still-empty file a VACUUM applies the new mode at no cost.
  auto mode = conn.query_i64("PRAGMA auto_vacuum");
  if (!mode) return fail(std::move(mode.error()));
  if (*mode != 2) {
    if (auto s = conn.execute_batch("VACUUM;"); !s) return s;
  }
  auto tx = conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  for (std::string_view batch :
       {schema::kCoreBatch, schema::kPlanApprovalsBatch, schema::kCollaborationBatch}) {
    if (auto s = conn.execute_batch(batch); !s) return s;
  }
  if (auto s = conn.execute_batch(fmt::format("PRAGMA user_version = {};", kSchemaVersion)); !s)
    return s;
  return tx->commit();
}

Result<Database> Database::open(const fs::path& path) {
  auto opened = open_connection(path);
  if (!opened) return fail(std::move(opened.error()));
  Database db = std::move(opened->db);
  const int64_t v = opened->version;
  TRY(register_search_contains(db.conn));

  if (v == 0) {
    TRY(create_schema(db.conn));
    if (auto s = checkpoint_into_main_file(db.conn, "creating the schema"); !s)
      return fail(std::move(s.error()));
  } else if (v < migrations::kOldestMigratedVersion) {
    (void)db.conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
    db.conn.close();
    TRY(migrations::archive_legacy_db(path, v));
    return open(path);
  } else if (v < kSchemaVersion) {
    TRY(migrations::run_chain(db.conn, path, v));
    if (auto s = checkpoint_into_main_file(db.conn, "migrating the schema"); !s)
      return fail(std::move(s.error()));
  }

  TRY(db.boot_maintenance());
  if (auto s = session_collaboration::settlement::recover(db); !s)
    return fail(std::move(s.error()));
  db.readers = ReadPool::create(path);
  db.log_force = std::make_shared<LogForce>(path);
  db.log_force->attach(db.conn);
  return db;
}

Status Database::force_log() {
  if (!log_force) return {};
  TRY(log_force->force());
  // What this thread committed is on the device: its request's end need not force it again.
  platform::owed_force_done(log_force.get());
  return {};
}

}  // namespace db::model

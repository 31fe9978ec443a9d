// Migration backups and the archive of pre-version-7 databases.

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <system_error>

#include "db/migrations.h"
#include "db/statement.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "text/utf8.h"

namespace db::migrations {
namespace fs = std::filesystem;
namespace {

Error fs_error(const std::error_code& ec) { return err(ec.message()); }

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// A second, short-lived connection to the copy; closed on every path.
class CopyConnection {
 public:
  ~CopyConnection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  Status open(const fs::path& path) {
    const int rc = sqlite3_open_v2(
        path.c_str(), &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    return {};
  }
  // The first column of the first row of `sql`, as text.
  Result<std::string> first_text(const char* sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &st, nullptr);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    rc = sqlite3_step(st);
    Result<std::string> out;
    if (rc == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = std::string(t ? reinterpret_cast<const char*>(t) : "");
    } else if (rc == SQLITE_DONE) {
      out = fail_text("Query returned no rows");
    } else {
      out = fail(sqlite_error(db_, rc));
    }
    sqlite3_finalize(st);
    return out;
  }
  Status close() {
    const int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) return fail(sqlite_error(db_, rc));
    db_ = nullptr;
    return {};
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

fs::path backup_path_for(const fs::path& db_path, int64_t version) {
  fs::path p = db_path;
  p.replace_extension(fmt::format("sqlite.v{}.bak", version));
  return p;
}

Status archive_legacy_db(const fs::path& db_path, int64_t old_version) {
  fs::path archive = db_path;
  archive.replace_extension("sqlite.v6.bak");
  remove_quietly(archive);
  if (auto renamed = platform::rename_file(db_path, archive); !renamed) {
    return fail(std::move(renamed.error())
                    .context(fmt::format("archive {} -> {}", db_path.string(), archive.string())));
  }
  remove_quietly(fs::path(db_path.string() + "-wal"));
  remove_quietly(fs::path(db_path.string() + "-shm"));
  spdlog::warn(
      "pre-v7 database archived; starting fresh (D119 transcript-file reset) from_version={} "
      "archived={}",
      old_version, archive.string());
  return {};
}

Status verify_migration_backup(const fs::path& path, int64_t version) {
  CopyConnection copy;
  if (auto s = copy.open(path); !s) {
    return fail(
        std::move(s.error()).context(fmt::format("open migration backup {}", path.string())));
  }
  auto found = copy.first_text("PRAGMA user_version");
  if (!found) {
    return fail(std::move(found.error())
                    .context(fmt::format("read migration backup version {}", path.string())));
  }
  if (*found != std::to_string(version)) {
    return fail_text(fmt::format("migration backup {} has schema version {}, expected {}",
                                 path.string(), *found, version));
  }
  auto check = copy.first_text("PRAGMA integrity_check");
  if (!check) {
    return fail(std::move(check.error())
                    .context(fmt::format("check migration backup integrity {}", path.string())));
  }
  if (*check != "ok") {
    // The copy is the database as it is: the database is damaged, which is what recovery
    // (db/recovery.h) tells by SQLite's code.
    Error damaged =
        err(fmt::format("migration backup {} failed integrity check: {}", path.string(), *check));
    damaged.sqlite_code = SQLITE_CORRUPT;
    return fail(std::move(damaged));
  }
  if (auto s = copy.close(); !s) {
    return fail(
        std::move(s.error()).context(fmt::format("close migration backup {}", path.string())));
  }
  return {};
}

Result<fs::path> create_migration_backup(Connection& conn, const fs::path& db_path,
                                         int64_t version) {
  // 1. Move every committed page into the main file, so the copy needs no -wal file.
  {
    auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    Result<bool> row = st ? st->step() : Result<bool>(fail(st.error()));
    if (!row || !*row) {
      Error e = row ? err("Query returned no rows") : std::move(row.error());
      return fail(
          std::move(e).context(fmt::format("checkpoint database before v{} backup", version)));
    }
    auto busy = st->get_i64(0);
    if (!busy) {
      return fail(std::move(busy.error())
                      .context(fmt::format("checkpoint database before v{} backup", version)));
    }
    if (*busy != 0) {
      return fail_text(
          fmt::format("database WAL is busy; cannot create v{} migration backup", version));
    }
  }

  // 2. Names.
  const fs::path backup = backup_path_for(db_path, version);
  if (!text::is_valid_utf8(backup.filename().native())) {
    return fail_text("migration backup path is not valid UTF-8");
  }
  const fs::path temp = backup.parent_path() / (backup.filename().native() + ".tmp");

  // 3. A temporary copy left by a crash is stale.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(temp, ec))) {
    fs::remove(temp, ec);
    if (ec) {
      return fail(
          fs_error(ec).context(fmt::format("remove stale migration backup {}", temp.string())));
    }
  }

  // 4. Copy, forced to the device, so a backup that was verified also survives a power loss.
  // The copy holds what the database holds (settings with credentials, the audit log): private
  // to its owner whatever the mode of the database it was made from.
  auto copied = platform::copy_file(db_path, temp, platform::Durability::kDurable);
  if (copied && ::chmod(temp.c_str(), 0600) != 0) copied = fail(platform::os_error(errno));
  if (!copied) {
    remove_quietly(temp);
    return fail(std::move(copied.error())
                    .context(fmt::format("copy schema v{} database {} to temporary backup {}",
                                         version, db_path.string(), temp.string())));
  }

  // 5. Verify the copy before it may count as a backup.
  if (auto s = verify_migration_backup(temp, version); !s) {
    remove_quietly(temp);
    remove_quietly(fs::path(temp.string() + "-wal"));
    remove_quietly(fs::path(temp.string() + "-shm"));
    return fail(std::move(s.error()));
  }

  // 6, 7. Put it in place.
  if (fs::exists(fs::symlink_status(backup, ec))) {
    fs::remove(backup, ec);
    if (ec) {
      return fail(fs_error(ec).context(
          fmt::format("replace existing migration backup {}", backup.string())));
    }
  }
  if (auto renamed = platform::rename_file(temp, backup); !renamed) {
    remove_quietly(temp);
    return fail(std::move(renamed.error())
                    .context(fmt::format("install migration backup {} from {}", backup.string(),
                                         temp.string())));
  }
  return backup;
}

}  // namespace db::migrations

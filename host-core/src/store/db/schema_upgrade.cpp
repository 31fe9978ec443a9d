#include "db/schema_upgrade.h"

#include "db/migrations.h"

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <system_error>

namespace db::schema_upgrade {

namespace fs = std::filesystem;

Status archive_legacy(const fs::path& db_path, int64_t version) {
  fs::path archive = db_path;
  archive.replace_extension("sqlite.v6.bak");
  std::error_code ec;
  fs::remove(archive, ec);
  fs::rename(db_path, archive, ec);
  if (ec) {
    return fail(err(ec.message()).context(
        fmt::format("archive {} -> {}", db_path.string(), archive.string())));
  }
  fs::remove(fs::path(db_path.string() + "-wal"), ec);
  fs::remove(fs::path(db_path.string() + "-shm"), ec);
  spdlog::warn("pre-v7 database archived; starting fresh (D119 transcript-file reset) from_version={} archived={}",
               version, archive.string());
  return {};
}

Status migrate(db::Connection& conn, const fs::path& db_path, int64_t version) {
  return db::migrations::run_chain(conn, db_path, version);
}

}  // namespace db::schema_upgrade

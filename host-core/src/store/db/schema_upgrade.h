// How `Database::open` brings an older database file to the current schema.
//
// This is the one seam between opening the database and the schema migrations: `open` reads
// `PRAGMA user_version` and calls these two functions for the versions it cannot open as they
// are. Until the migration chain is built, versions 7 to 20 are refused here.
//
// Thread safety: none; called only inside `Database::open`, before the handle is shared.
#pragma once

#include <cstdint>
#include <filesystem>

#include "db/connection.h"
#include "error.h"

namespace db::schema_upgrade {

// Moves a database of version 1 to 6 aside (to the path with its extension replaced by
// "sqlite.v6.bak", replacing an older archive) and removes its -wal and -shm files, so a new
// database can be created in its place. The caller has closed its connection.
// Failure: the file-system error under "archive {db} -> {archive}".
Status archive_legacy(const std::filesystem::path& db_path, int64_t version);

// Brings a database at version 7 to 20 to the current version, backing it up before each step.
// The first failure is returned; the file is left at the version before the failing step.
Status migrate(db::Connection& conn, const std::filesystem::path& db_path, int64_t version);

}  // namespace db::schema_upgrade

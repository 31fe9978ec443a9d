// Internal to the migrations: helpers shared by the step files.
//
// Thread safety: none (the connection's).
#pragma once

#include <cstdint>
#include <string_view>

#include "db/connection.h"
#include "error.h"

namespace db::migrations {

Status set_user_version(Connection& conn, int64_t version);
Result<bool> table_exists(Connection& conn, std::string_view table);
// `table` must be a constant of the migrations, never outside input.
Result<bool> column_exists(Connection& conn, std::string_view table, std::string_view column);
// How many rows PRAGMA foreign_key_check reports now.
Result<int64_t> foreign_key_violations(Connection& conn);
// Runs PRAGMA foreign_key_check after a rebuild; fails, naming the rebuilt table and the first
// dangling row, when it reports more rows than `before` (the count taken before the rebuild: a
// recovered database may hold rows whose parent was lost, which the rebuild did not make).
Status check_foreign_keys(Connection& conn, std::string_view rebuilt, int64_t before);

// The bodies of the two steps that have modules of their own.
Status migrate_v15_to_v16_tx(Connection& conn);
Status migrate_v16_to_v17_tx(Connection& conn);

}  // namespace db::migrations

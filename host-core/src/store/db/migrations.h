// Schema migrations from version 7 to 21, with a verified backup before every step.
//
// `run_chain` is what opening the database runs for a file at version 7 to 20: each step
// function first writes (unless run with Backups::kNone) `<db>.sqlite.v{N}.bak` (copied after a
// truncating WAL checkpoint and checked with `PRAGMA integrity_check` before it is put in place),
// then runs its single steps in one deferred transaction that also sets `user_version`. A failed
// step is rolled back, so the file stays at the version before it and its backup stays beside it.
// Nothing here deletes a backup. Steps that rebuild a table finish with `PRAGMA foreign_key_check`
// and fail when it reports rows, so a rebuild can never leave dangling references behind.
//
// Data checks refuse what the current schema cannot hold (session and scheduled-task modes
// other than agent/plan/goal, app settings with an unknown or unavailable command shell); they
// stop the migration until the data is repaired by hand.
//
// Thread safety: none. Migrations run inside `db::model::Database::open`, on the process's one
// connection, before the handle is shared. The backup check uses a short-lived second
// connection to the temporary copy only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace db::migrations {

// The oldest schema version the chain migrates; older files are archived.
inline constexpr int64_t kOldestMigratedVersion = 7;

// `db_path` with its extension replaced by "sqlite.v{version}.bak" (tarn.sqlite.v7.bak).
std::filesystem::path backup_path_for(const std::filesystem::path& db_path, int64_t version);

// Moves a database of version 1 to 6 to `<db>.sqlite.v6.bak` (replacing an older archive) and
// removes its -wal and -shm files, then logs a warning naming the archive. The caller has closed
// its connection and opens the path anew afterwards.
// Failure: the file-system error under "archive {db} -> {archive}".
Status archive_legacy_db(const std::filesystem::path& db_path, int64_t old_version);

// Writes and verifies the backup of the database at `version`; returns the backup's path.
Result<std::filesystem::path> create_migration_backup(Connection& conn,
                                                      const std::filesystem::path& db_path,
                                                      int64_t version);
// Opens the copy at `path` and checks its user_version and integrity.
Status verify_migration_backup(const std::filesystem::path& path, int64_t version);

// Whether a step backs the file up before it runs. Recovery (recovery.h) migrates a file of its
// own whose original it keeps aside whole, and wants no copies of it: one per step, each the size
// of the database, on a disk that may be full. Without backups a failure names none.
enum class Backups { kBeforeEachStep, kNone };

// Brings a database at `version` (7 to 21) to version 21, step by step. The first failure is
// returned.
Status run_chain(Connection& conn, const std::filesystem::path& db_path, int64_t version,
                 Backups backups = Backups::kBeforeEachStep);

// ---- step functions (each commits once) ----
// Runs after the caller made the version-7 backup; every failure is reported under
// "apply schema v7 to v8 migration; backup {backup} remains" (without "; backup ..." when
// `backup` is empty: no backup was made).
Status migrate_v7_to_v8(Connection& conn, const std::filesystem::path& backup);
Status migrate_v8_to_v15(Connection& conn, const std::filesystem::path& db_path,
                         Backups backups = Backups::kBeforeEachStep);
Status migrate_v9_to_v15(Connection& conn, const std::filesystem::path& db_path,
                         Backups backups = Backups::kBeforeEachStep);
Status migrate_v10_to_v15(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v11_to_v15(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v12_to_v15(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v13_to_v15(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v14_to_v15(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v17_to_v18(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v18_to_v19(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v19_to_v20(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);
Status migrate_v20_to_v21(Connection& conn, const std::filesystem::path& db_path,
                          Backups backups = Backups::kBeforeEachStep);

// ---- single steps, run inside a transaction opened by the caller ----
Status migrate_v8_to_v9_tx(Connection& conn);
Status migrate_v9_to_v10_tx(Connection& conn);
Status migrate_v10_to_v11_tx(Connection& conn);
Status migrate_v11_to_v12_tx(Connection& conn);
Status migrate_v12_to_v13_tx(Connection& conn);
Status migrate_v13_to_v14_tx(Connection& conn);
Status migrate_v14_to_v15_tx(Connection& conn);
Status migrate_v17_to_v18_tx(Connection& conn);
Status migrate_v18_to_v19_tx(Connection& conn);
Status migrate_v19_to_v20_tx(Connection& conn);
Status migrate_v20_to_v21_tx(Connection& conn);

// ---- data checks used by the steps ----
// Fails with "session '{id}' has invalid mode '{mode}'; expected 'agent', 'plan' or 'goal'".
Status validate_session_modes(Connection& conn);
// Rewrites a top-level mode member `chat` to `plan` and refuses other unknown modes.
Status migrate_and_validate_top_level_mode(nlohmann::json& value, std::string_view key,
                                           std::string_view label);
// Cleans and checks the app settings row (namespace "app", key "app") against the command
// shells this platform offers.
Status migrate_app_settings(Connection& conn, const std::vector<std::string>& shell_choice_ids);
// Rewrites and checks the `mode` member of every scheduled task's config_json.
Status normalize_scheduled_config_modes(Connection& conn);

// The ids of the command-shell choices of this platform's shell catalogue.
std::vector<std::string> shell_choice_ids();

}  // namespace db::migrations

// The step from 15 to 16: collaboration tables and the queue's session_message_id column.
namespace db::session_collaboration_migration {
Status migrate(Connection& conn, const std::filesystem::path& db_path,
               db::migrations::Backups backups = db::migrations::Backups::kBeforeEachStep);
}

// The step from 16 to 17: plug-in ownership of provider rows.
namespace db::plugin_providers_migration {
Status migrate(Connection& conn, const std::filesystem::path& db_path,
               db::migrations::Backups backups = db::migrations::Backups::kBeforeEachStep);
}

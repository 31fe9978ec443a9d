// The migration chain and the step functions: backup, one transaction, commit.

#include "db/migrations.h"

#include <fmt/core.h>

#include <functional>

#include "db/migrations_internal.h"
#include "db/schema.h"

namespace db::migrations {
namespace fs = std::filesystem;
namespace {

using Body = std::function<Status(Connection&)>;

// The backup made before the step from `from`: its path, or an empty path without backups.
Result<fs::path> step_backup(Connection& conn, const fs::path& db_path, int64_t from,
                             Backups backups) {
  if (backups == Backups::kNone) return fs::path();
  return create_migration_backup(conn, db_path, from);
}

// What a failed step says after its description: that its backup remains, when it made one.
std::string backup_remains(const fs::path& backup) {
  return backup.empty() ? std::string() : fmt::format("; backup {} remains", backup.string());
}

// Backs the database up at `from` (as `backups` says), runs `body` in one deferred transaction
// and commits. A commit failure is reported under `commit_context` and the backup that remains.
Status backed_up_step(Connection& conn, const fs::path& db_path, int64_t from, const Body& body,
                      std::string_view commit_context, Backups backups) {
  auto backup = step_backup(conn, db_path, from, backups);
  if (!backup) return fail(std::move(backup.error()));
  auto tx = conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  if (auto s = body(conn); !s) return s;  // the guard rolls back
  if (auto s = tx->commit(); !s) {
    return fail(
        std::move(s.error()).context(std::string(commit_context) + backup_remains(*backup)));
  }
  return {};
}

// The single steps from `from` up to 15, in order.
Status steps_to_v15(Connection& conn, int64_t from) {
  static const std::function<Status(Connection&)> kSteps[] = {
      migrate_v8_to_v9_tx,   migrate_v9_to_v10_tx,  migrate_v10_to_v11_tx, migrate_v11_to_v12_tx,
      migrate_v12_to_v13_tx, migrate_v13_to_v14_tx, migrate_v14_to_v15_tx};
  for (int64_t v = from; v < 15; ++v) {
    if (auto s = kSteps[v - 8](conn); !s) return s;
  }
  return {};
}

Status to_v15(Connection& conn, const fs::path& db_path, int64_t from, Backups backups) {
  return backed_up_step(
      conn, db_path, from, [from](Connection& c) { return steps_to_v15(c, from); },
      fmt::format("commit schema v{} to v15 migration", from), backups);
}

Result<int64_t> user_version(Connection& conn) { return conn.query_i64("PRAGMA user_version"); }

}  // namespace

std::vector<std::string> shell_choice_ids() {
  // The command-shell catalogue of this platform offers bash only.
  return {"bash"};
}

Status migrate_v7_to_v8(Connection& conn, const fs::path& backup) {
  auto run = [&]() -> Status {
    auto tx = conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    const std::vector<std::string> shells = shell_choice_ids();
    if (auto n = conn.execute("UPDATE sessions SET mode = 'plan' WHERE mode = 'chat'"); !n)
      return fail(std::move(n.error()));
    if (auto s = validate_session_modes(conn); !s) return s;
    if (auto s = migrate_app_settings(conn, shells); !s) return s;
    if (auto s = normalize_scheduled_config_modes(conn); !s) return s;
    if (auto s = conn.execute_batch(db::schema::kPlanApprovalsBatch); !s) return s;
    if (auto s = set_user_version(conn, 8); !s) return s;
    return tx->commit();
  };
  if (auto s = run(); !s) {
    return fail(
        std::move(s.error()).context("apply schema v7 to v8 migration" + backup_remains(backup)));
  }
  return {};
}

Status migrate_v8_to_v15(Connection& c, const fs::path& p, Backups b) { return to_v15(c, p, 8, b); }
Status migrate_v9_to_v15(Connection& c, const fs::path& p, Backups b) { return to_v15(c, p, 9, b); }
Status migrate_v10_to_v15(Connection& c, const fs::path& p, Backups b) {
  return to_v15(c, p, 10, b);
}
Status migrate_v11_to_v15(Connection& c, const fs::path& p, Backups b) {
  return to_v15(c, p, 11, b);
}
Status migrate_v12_to_v15(Connection& c, const fs::path& p, Backups b) {
  return to_v15(c, p, 12, b);
}
Status migrate_v13_to_v15(Connection& c, const fs::path& p, Backups b) {
  return to_v15(c, p, 13, b);
}
Status migrate_v14_to_v15(Connection& c, const fs::path& p, Backups b) {
  return to_v15(c, p, 14, b);
}

Status migrate_v17_to_v18(Connection& conn, const fs::path& db_path, Backups backups) {
  return backed_up_step(conn, db_path, 17, migrate_v17_to_v18_tx,
                        "commit schema v17 to v18 migration", backups);
}

Status migrate_v18_to_v19(Connection& conn, const fs::path& db_path, Backups backups) {
  auto backup = step_backup(conn, db_path, 18, backups);
  if (!backup) return fail(std::move(backup.error()));
  // Rebuilding the sessions table drops it; with enforcement on, that would cascade into every
  // table that references it. The switch has no effect inside a transaction, so it comes first.
  if (auto s = conn.execute_batch("PRAGMA foreign_keys = 0;"); !s) return s;
  auto run = [&]() -> Status {
    auto tx = conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    if (auto s = migrate_v18_to_v19_tx(conn); !s) return s;
    if (auto s = tx->commit(); !s) {
      return fail(std::move(s.error()).context("commit schema v18 to v19 migration" +
                                               backup_remains(*backup)));
    }
    return {};
  };
  Status outcome = run();
  (void)conn.execute_batch("PRAGMA foreign_keys = 1;");
  return outcome;
}

Status migrate_v19_to_v20(Connection& conn, const fs::path& db_path, Backups backups) {
  return backed_up_step(conn, db_path, 19, migrate_v19_to_v20_tx,
                        "commit schema v19 to v20 migration", backups);
}

Status migrate_v20_to_v21(Connection& conn, const fs::path& db_path, Backups backups) {
  return backed_up_step(conn, db_path, 20, migrate_v20_to_v21_tx,
                        "commit schema v20 to v21 migration", backups);
}

Status run_chain(Connection& conn, const fs::path& db_path, int64_t version, Backups backups) {
  if (version == 7) {
    auto backup = step_backup(conn, db_path, 7, backups);
    if (!backup) return fail(std::move(backup.error()));
    if (auto s = migrate_v7_to_v8(conn, *backup); !s) return s;
    if (auto s = migrate_v8_to_v15(conn, db_path, backups); !s) return s;
  } else if (version >= 8 && version <= 14) {
    if (auto s = to_v15(conn, db_path, version, backups); !s) return s;
  }
  // From 15 on, each step follows the version the previous one left.
  using Step = Status (*)(Connection&, const fs::path&, Backups);
  static constexpr std::pair<int64_t, Step> kTail[] = {
      {15, db::session_collaboration_migration::migrate},
      {16, db::plugin_providers_migration::migrate},
      {17, migrate_v17_to_v18},
      {18, migrate_v18_to_v19},
      {19, migrate_v19_to_v20},
      {20, migrate_v20_to_v21},
  };
  for (const auto& [from, step] : kTail) {
    auto v = user_version(conn);
    if (!v) return fail(std::move(v.error()));
    if (*v != from) continue;
    if (auto s = step(conn, db_path, backups); !s) return s;
  }
  return {};
}

}  // namespace db::migrations

namespace db::session_collaboration_migration {

Status migrate(Connection& conn, const std::filesystem::path& db_path,
               db::migrations::Backups backups) {
  if (backups == db::migrations::Backups::kBeforeEachStep) {
    auto backup = db::migrations::create_migration_backup(conn, db_path, 15);
    if (!backup) return fail(std::move(backup.error()));
  }
  auto tx = conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  if (auto s = db::migrations::migrate_v15_to_v16_tx(conn); !s) return s;
  if (auto s = tx->commit(); !s) {
    return fail(std::move(s.error()).context("commit session collaboration migration"));
  }
  return {};
}

}  // namespace db::session_collaboration_migration

namespace db::plugin_providers_migration {

Status migrate(Connection& conn, const std::filesystem::path& db_path,
               db::migrations::Backups backups) {
  if (backups == db::migrations::Backups::kBeforeEachStep) {
    auto backup = db::migrations::create_migration_backup(conn, db_path, 16);
    if (!backup) return fail(std::move(backup.error()));
  }
  auto tx = conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  if (auto s = db::migrations::migrate_v16_to_v17_tx(conn); !s) return s;
  if (auto s = tx->commit(); !s) {
    return fail(std::move(s.error()).context("commit plugin provider ownership migration"));
  }
  return {};
}

}  // namespace db::plugin_providers_migration

// The host's database: the one SQLite connection to `tarn.sqlite`, schema version 21.
//
// `Database::open` creates the folder, opens the connection (through the log-batching file layer
// of db/wal_batching.h) with the host's pragmas, brings the
// schema to version 21 (creating it in an empty file, archiving a file of version 1 to 6 and
// starting anew, migrating 7 to 20 through `db/migrations.h`), runs boot maintenance (settling work
// a previous run left in flight, retention, free-page return, project path repair) and the
// collaboration settlement recovery, and hands back the handle. The key-value operations of the
// `kv` table live here too (db/kv.cpp). Every other table family is reached through free
// functions over a `Database&`, one header each: db/projects.h, db/project_memory.h,
// db/project_groups.h, db/project_group_memory.h, db/sessions.h, db/notifications.h,
// db/audit_log.h, db/collaboration_settlement.h.
//
// Thread safety: none of its own. There is one `Database` per process, owned by the application
// state; every use of it (and of `conn`) happens while holding the application state's lock.
// `readers` is the exception: a handle that a task copies under the lock and then uses without
// it (db/read_pool.h has its own synchronisation).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/read_pool.h"
#include "error.h"

namespace db {
class LogForce;
}  // namespace db

namespace db::model {

inline constexpr int64_t kSchemaVersion = 21;

// The code of a failure to read a stored value that is not text (Database::kv_get_text).
inline constexpr std::string_view kUnreadableValue = "UNREADABLE_VALUE";

class Database {
 public:
  // The folder that holds the database file (the data root); "." when the path has no folder.
  std::filesystem::path root;
  // Forces the connection's log at the end of a request that committed (db/log_force.h); set by
  // `open`, whose commits before it (schema, migrations, boot maintenance) owe nothing. Declared
  // before the connection, whose commit hook points at it, so that it outlives the connection.
  std::shared_ptr<db::LogForce> log_force;
  // The one connection, with its 128-statement cache.
  db::Connection conn;
  // Read-only connections to the same file, for long reads that run without the state's lock.
  // Set by `open`; null for a database assembled by hand.
  std::shared_ptr<db::ReadPool> readers;

  Database() = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  // Opens (creating when needed) the database file at `path` and brings it to version 21,
  // then runs boot maintenance and the collaboration settlement recovery. Failures:
  //   folder creation: the file-system error;
  //   open: SQLite's error under "open sqlite";
  //   "database {path} has tables but no schema version; refusing to touch it";
  //   "database schema version {v} is newer than supported 21" (also for a negative version);
  //   archive, migration, maintenance and recovery failures unchanged.
  // The two refusals are decided right after the connection opens, before the pragmas write
  // anything, so a refused file is left exactly as it was.
  static Result<Database> open(const std::filesystem::path& path);

  // Creates the version-21 schema on an empty database (used by `open`; exposed for tests and
  // tools that build fixture files).
  static Status create_schema(db::Connection& conn);

  // Settles work left in flight, applies retention, returns free pages and repairs extended-
  // length project paths. Run by `open`; safe to run again.
  Status boot_maintenance();
  // The same with "now" given (milliseconds), for tests of the retention boundaries.
  Status boot_maintenance_at(int64_t now_ms);
  // Rewrites projects stored under "//?/" paths to their normal form, merging into an existing
  // row of that form.
  Status fix_extended_length_project_paths();

  // Forces what the connection has committed so far to the device now (db/log_force.h). A
  // request's commits are forced once, at its end; this is for the few that must be on the
  // device before a later step of the same request (a note that a file step relies on); the
  // request's end then does not force them again unless the request commits more. A
  // database without a log force (assembled by hand) has nothing to force. Errors: those of
  // LogForce::force ("force database log <path>: <cause>").
  Status force_log();

  // ---- key-value table ----
  // The stored value, or none when there is no row. Fails on SQLite errors and on stored text
  // that is not JSON ("parse error: " and the JSON reader's description of the damage, which
  // never quotes the stored text).
  Result<std::optional<nlohmann::json>> kv_get(std::string_view ns, std::string_view key);
  // The stored text as it is, for readers that decide themselves what unreadable text means.
  // Fails on SQLite errors, and with kUnreadableValue when the row holds a value that is not
  // text (a BLOB, a number, NULL: damage to the record can make it any of them), which every
  // reader takes as it takes a text it cannot read. kv_get, get_setting and read_app_settings
  // read through it.
  Result<std::optional<std::string>> kv_get_text(std::string_view ns, std::string_view key);
  // Stores the value (compact JSON, keys in ascending byte order) with updated_at = now.
  Status kv_set(std::string_view ns, std::string_view key, const nlohmann::json& value);
  // Removes the row; a missing row is no error.
  Status kv_delete(std::string_view ns, std::string_view key);
  // The keys of the namespace, in ascending byte order.
  Result<std::vector<std::string>> kv_keys(std::string_view ns);
  // Moves a row the host cannot read out of the way, value and time unchanged, so that what is
  // written under `key` later never destroys it: to the key "<key>.<label>-<UTC time>" of the
  // same namespace ("-2", "-3", ... appended while that key is taken; platform::aside_name).
  // Returns the new key. Fails on SQLite errors, and with "no row <ns>/<key>" without one.
  Result<std::string> kv_set_aside(std::string_view ns, std::string_view key,
                                   std::string_view label);

  // Namespace "app". For key "app" an object value loses its member
  // "planApprovalPermissionMode" (on read the stored row is left as it is); set_setting("app")
  // first keeps a stored value that cannot be read aside (kv_set_aside, label "unreadable"), so
  // that new settings never destroy it. get_setting fails on
  // a stored text that is not JSON: for the application settings only configuration sync reads
  // them this way, so that it never sends or merges over a value it could not read.
  Result<std::optional<nlohmann::json>> get_setting(std::string_view key);
  Status set_setting(std::string_view key, const nlohmann::json& value);

  // The application settings (namespace "app", key "app") as every reader but configuration
  // sync takes them: get_setting("app"), except that a stored text that is not JSON (damaged)
  // counts as none, so each reader goes on with its defaults and settings.set can store good
  // settings over it. The damage is logged as a warning once per damaged text (not on every
  // read), describing it without quoting the stored text. Fails on SQLite errors only.
  Result<std::optional<nlohmann::json>> read_app_settings();
  // The same, and `unreadable` says why a stored value could not be read (the damage's
  // description, never the stored text), for a reader to which damaged settings are not the
  // same as none; it is left empty otherwise.
  Result<std::optional<nlohmann::json>> read_app_settings(std::optional<std::string>& unreadable);

 private:
  // The hash of the damaged settings text last warned about, so a reader that runs on every
  // tool call does not repeat the warning.
  std::optional<size_t> warned_settings_damage_;
};

}  // namespace db::model

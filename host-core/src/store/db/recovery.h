// Recovery of a damaged database: the host starts on a fresh database carrying every row the
// damaged one still gives, instead of refusing to start or serving errors for good.
//
// When recovery runs. At start-up (`open_database`), when the file cannot be opened as a
// database, when opening it (migrations, boot maintenance) or reading one of the tables the host
// needs at once (kNeededTables) meets damage (SQLite's "file is not a database" or "database
// disk image is malformed"), or when a running host noted damage for the next start (the marker
// file `<db>.needs-recovery`, written by `note_damage`). A running host never repairs the file
// under its requests: a request that meets damage fails, the damage is logged with the SQL that
// met it, and the marker asks the next start to recover.
//
// What recovery does, in this order:
//   1. Writes the marker (replacing a note of damage) with the reason and the name the damaged
//      files are kept under, `<db>.damaged-<UTC time>` (the set-aside name of
//      platform::aside_path), forced to the device.
//   2. Gives the damaged files that name as a second one: `<db>`, `<db>-wal` and `<db>-shm` are
//      also `<db>.damaged-<UTC time>`, `<db>.damaged-<UTC time>-wal` and `-shm` (the suffixes
//      SQLite itself gives the log of a file, so the log's commits are read with it). They stay
//      under their own names, where the next start finds them, until step 6; the kept names are
//      never removed. (Where the file system has no second names, they are moved instead.)
//   3. Builds a fresh database in `<db>.recovering`: with the damaged file's own schema at its
//      version when that is 7 to 20 and its header and schema read whole, else with the current
//      schema.
//   4. Carries every table the fresh schema has, parents before children, reading the damaged
//      file row by row: rowid tables in rowid order, and past a damaged spot from the first
//      rowid that reads again (found by probing ever further, then narrowing back); tables
//      without rowid forwards and then backwards from their end, which loses only the rows
//      between the first and the last damaged spot. Columns are carried by name. A row the
//      fresh schema refuses (a constraint) is lost alone: it counts as dropped and its table as
//      incomplete. Foreign keys are not enforced while carrying: a row whose parent was lost is
//      settled later (`settle_foreign_keys`), once the sessions have been rebuilt from their
//      transcripts. The message search index is carried as it is when it and the messages came
//      over whole, and rebuilt from the messages otherwise. A long carry logs its progress (an
//      info line every few seconds, and one before the search index is rebuilt).
//      When even the file's schema cannot be read, a copy with a repaired file header
//      (`<db>.recovering-source`, removed afterwards) is read instead: the file and its log are
//      copied a piece at a time and the header is rewritten in the copy. The damaged file is
//      read through a page cache of a fixed size, whatever its header suggests, so memory does
//      not grow with the database.
//   5. A file carried at an older version is brought to the current schema by the migrations
//      (db/migrations.h), as an intact file of that version is, so that what they do to values
//      (modes rewritten, pending approvals interrupted) happens to the carried rows too, without
//      the backup before each step: the damaged file, kept aside, is the copy of what was there.
//      The report is stored in the fresh file (`store_report`), which is forced to the device.
//   6. Removes the damaged log's own names (`<db>-wal`, `<db>-shm`; kept aside in step 2), so
//      that it is never replayed into the fresh file, and renames the fresh file to `<db>`;
//      `open_database` then opens it and removes the marker.
//
// A start cut short at any point (killed, the machine off) loses nothing: the next start reads
// the marker and finds either the fresh file in place (a database under `<db>` that is not the
// file kept aside), and then only removes what the last one left (`<db>.recovering`,
// `<db>.recovering-source`, the marker), or the damaged file still under `<db>` or under its
// kept name, and then recovers again from it under the same kept name. The report reaches the
// first start that opens the recovered file, from the database itself, and stays there until
// the host removes it (`clear_report`) once a start has answered the desktop's handshake.
// SQLite's own recovery extension is not part of the system's SQLite library, so recovery reads
// through the ordinary query interface; that also keeps every value's type exactly as stored.
//
// A recovery that cannot finish puts the damaged files back under their names (removing the kept
// names), removes its own temporary files (the fresh file and the copy with a repaired header,
// with what SQLite keeps beside them), puts back the marker as it found it, and fails with "recover damaged database <path>; it is left as it was ..." over
// its cause; the start is then refused.
//
// Thread safety: `open_database` and `settle_foreign_keys` run at start-up, before any request
// is served. `note_damage` may be called from any thread holding the connection it names.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace db::recovery {

// Tables read whole at every start to find damage that opening does not meet: the small tables
// every method family reads. The large ones (messages, turns, audit log) are left to the
// requests that read them, which note damage for the next start.
inline constexpr std::string_view kNeededTables[] = {"kv",       "projects",        "providers",
                                                     "models",   "sessions",        "scheduled_tasks",
                                                     "secrets_meta"};

// What recovery did with one table.
struct TableOutcome {
  std::string name;
  int64_t carried = 0;       // rows carried into the fresh database
  int64_t damaged_spots = 0;  // places where reading had to skip damaged pages
  bool complete = true;       // read to its end without meeting damage
  int64_t dropped = 0;        // rows carried but then removed: their parent row was lost
};

struct Report {
  std::string reason;                   // what showed the damage
  std::string recovered_at;             // "YYYY-MM-DDTHH:MM:SS.mmmZ"
  std::vector<std::filesystem::path> kept;  // the damaged files, under their new names
  bool header_repaired = false;         // read through a copy with a repaired file header
  std::vector<TableOutcome> tables;     // in the order carried
  // Sessions rebuilt from their transcripts after the recovery, over every start that did so
  // until the report was delivered (filled in by the host).
  int64_t sessions_from_transcripts = 0;
};

// True when the error is SQLite's report of a damaged file: "file is not a database"
// (SQLITE_NOTADB) or "database disk image is malformed" (SQLITE_CORRUPT and its extended codes).
bool is_damage(const Error& e);
bool is_damage_code(int sqlite_code);

// For an I/O, full-disk or cannot-open failure, records the operating system's error number that
// SQLite kept for the connection (sqlite3_system_errno) as the error's os_errno, so that a start
// that cannot open the database can tell why ("No space left on device").
void keep_system_errno(sqlite3* db, Error& e);

// "<db>.needs-recovery".
std::filesystem::path marker_path(const std::filesystem::path& db_path);

// Called where a statement failed: when `rc` is damage, keeps the connection from folding its log
// into the file when it closes, and, when the connection is a host database (not one opened by
// recovery to read a damaged file), logs the damage with `sql` and writes the marker beside the
// database unless it is there already. Never fails; a marker that cannot be written is logged.
void note_damage(sqlite3* conn, int rc, std::string_view sql);

struct Opened {
  model::Database db;
  std::optional<Report> report;  // set when this start recovered the database
};

// Opens the database at `path` as model::Database::open does, recovering it first when it is
// damaged (see above), or finishing the recovery an earlier start was cut short in. `report` is
// the report of this start's recovery, or the stored report of an earlier one not yet delivered. Failures other than damage keep their causes as causes, under the outer
// text "open database <path>" unless one of their texts names the file already ("database
// <path> has tables but no schema version; ..."); the innermost text ends with the operating
// system's reason in parentheses when SQLite kept one ("disk I/O error (No space left on
// device)"). A recovery that cannot finish fails as recover() says.
Result<Opened> open_database(const std::filesystem::path& path);

// The report of the last recovery while it waits in the recovered database for a start that
// delivers it (namespace "recovery", key "report" of the key-value table). store_report replaces
// it (the host stores it again with what later steps of the start added); stored_report reads it,
// none when there is none (one that cannot be read is logged and removed); clear_report removes
// it. store_report and clear_report fail on SQLite errors.
Status store_report(db::Connection& conn, const Report& report);
std::optional<Report> stored_report(db::Connection& conn);
Status clear_report(db::Connection& conn);

// The recovery itself, for an unopened database at `path` (exposed for tests and benchmarks).
Result<Report> recover(const std::filesystem::path& path, std::string reason);

// Step 3 alone: carries the rows of the damaged connection into the fresh one (which holds the
// current schema and no rows), appending one outcome per table to the report. Fails on errors
// other than damage (the fresh file cannot be written).
Status carry_rows(sqlite3* damaged, sqlite3* fresh, Report& report);

// After a recovery, before sessions are rebuilt from their transcripts: removes the message-index
// rows of sessions that lost their row, so that the rebuild makes their index whole from the
// transcript alone. Returns how many rows it removed.
Result<int64_t> drop_orphan_messages(db::Connection& conn);

// After a recovery, once sessions were rebuilt from their transcripts (and only when that sweep
// ran whole: until then a session whose transcript is intact may still come back): settles
// every row whose parent row is still missing as its foreign key says (ON DELETE SET NULL: the
// reference is cleared; otherwise the row is removed), in every table, with or without rowid,
// and counts the removed rows into the report's tables.
Status settle_foreign_keys(db::Connection& conn, Report& report);

}  // namespace db::recovery

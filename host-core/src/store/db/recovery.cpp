#include "db/recovery.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "db/migrations.h"
#include "db/recovery_internal.h"
#include "db/statement.h"
#include "platform/aside.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "timestamps.h"

namespace db::recovery {

namespace fs = std::filesystem;

namespace {

fs::path suffixed(const fs::path& p, std::string_view suffix) {
  return fs::path(p.native() + std::string(suffix));
}

bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// The page cache of the connection reading the damaged file, in KiB (SQLite's default).
constexpr int kSourceCacheKiB = 2000;

std::string system_text(int e) { return std::error_code(e, std::system_category()).message(); }

// Damage of a connection that recovery opened on a damaged or temporary file is what recovery
// expects to meet, not news for the next start.
bool recovery_file(std::string_view name) {
  return name.find(".damaged-") != std::string_view::npos || name.ends_with(".recovering") ||
         name.ends_with(".recovering-source");
}

Status read_needed_tables(db::Connection& conn) {
  for (std::string_view table : kNeededTables) {
    auto st = conn.prepare(fmt::format("SELECT * FROM \"{}\"", table));
    if (!st) return fail(std::move(st.error()).context(fmt::format("read table {}", table)));
    while (true) {
      auto row = st->step();
      if (!row) return fail(std::move(row.error()).context(fmt::format("read table {}", table)));
      if (!*row) break;
    }
  }
  return {};
}

// The whole text of an error on one line, for the log and the report.
std::string one_line(const Error& e) {
  std::string out = e.message;
  for (const auto& c : e.causes) out += ": " + c;
  return out;
}

// Whether `text` names the file `path` itself (not a file whose name only begins with it, such as
// a migration backup beside it).
bool names_file(std::string_view text, const std::string& path) {
  for (size_t at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    if (end == text.size() || std::string_view(" ;:,)").find(text[end]) != std::string_view::npos)
      return true;
  }
  return false;
}

// A failure to open the database, for the start-up report: the causes stay causes (one line
// each in the report), the file is named once, by the outer text "open database <path>" unless
// a text of the failure names it already, and the operating system's reason, when SQLite kept
// one, ends the innermost text ("unable to open database file (Is a directory)").
Error open_error(const fs::path& path, const Error& e) {
  Error out = e;
  if (out.os_errno != 0) {
    std::string& innermost = out.causes.empty() ? out.message : out.causes.back();
    const std::string reason = system_text(out.os_errno);
    if (one_line(out).find(reason) == std::string::npos) innermost += " (" + reason + ")";
  }
  if (names_file(one_line(out), path.string())) return out;
  return std::move(out).context("open database " + path.string());
}

Result<db::Connection> open_read_only(const fs::path& path) {
  auto conn = db::Connection::open(path, SQLITE_OPEN_READONLY);
  if (!conn) return fail(std::move(conn.error()).context("open " + path.string()));
  return conn;
}

Status schema_readable(db::Connection& conn) {
  auto st = conn.prepare("SELECT name, sql FROM sqlite_master");
  if (!st) return fail(std::move(st.error()));
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
  }
}

uint32_t read_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The header of a damaged file, mended so that SQLite reads it: the format text, a sane page
// size and field widths, and a page count taken from the file's length (a file cut short then
// reads up to its cut).
void repair_header(unsigned char* h, bool with_log) {
  std::memcpy(h, "SQLite format 3", 16);
  const unsigned page = (unsigned{h[16]} << 8) | h[17];
  const bool page_ok = page == 1 || (page >= 512 && page <= 32768 && (page & (page - 1)) == 0);
  if (!page_ok) {
    h[16] = 0x10;  // 4096, the host's page size
    h[17] = 0x00;
  }
  h[18] = h[19] = with_log ? 2 : 1;
  if (h[20] > 32) h[20] = 0;
  h[21] = 64;
  h[22] = 32;
  h[23] = 32;
  // The stored page count is trusted only while this field matches the change counter.
  const uint32_t counter = read_be32(h + 24);
  const uint32_t other = counter + 1;
  h[92] = static_cast<unsigned char>(other >> 24);
  h[93] = static_cast<unsigned char>(other >> 16);
  h[94] = static_cast<unsigned char>(other >> 8);
  h[95] = static_cast<unsigned char>(other);
  const uint32_t format = read_be32(h + 44);
  if (format < 1 || format > 4) h[47] = 4, h[44] = h[45] = h[46] = 0;
  const uint32_t encoding = read_be32(h + 56);
  if (encoding < 1 || encoding > 3) h[59] = 1, h[56] = h[57] = h[58] = 0;
  // The suggested page cache size, which SQLite obeys: SQLite's own default instead.
  h[48] = h[49] = h[50] = h[51] = 0;
}

// A copy of the damaged file (and of its log, when there is one) with a repaired header. The
// file is copied as it is, a piece at a time, and only its header is rewritten in the copy: a
// database of gigabytes is never held in memory.
Status repaired_copy(const fs::path& damaged, const fs::path& copy) {
  const bool with_log = present(suffixed(damaged, "-wal"));
  if (auto s = platform::copy_file(damaged, copy, platform::Durability::kAtomic); !s) {
    return fail(std::move(s.error()).context("copy " + damaged.string() + " to " + copy.string()));
  }
  if (with_log) {
    const fs::path log = suffixed(damaged, "-wal");
    const fs::path log_copy = suffixed(copy, "-wal");
    if (auto s = platform::copy_file(log, log_copy, platform::Durability::kAtomic); !s) {
      return fail(
          std::move(s.error()).context("copy " + log.string() + " to " + log_copy.string()));
    }
  }
  auto fd = platform::open_fd(copy, O_RDWR | O_NOFOLLOW);
  if (!fd) return fail(std::move(fd.error()).context("open " + copy.string()));
  // Private like the file it copies (settings, audit log, session index).
  if (::fchmod(fd->get(), 0600) != 0) return fail(platform::os_error("chmod " + copy.string(), errno));
  unsigned char header[100];
  const ssize_t got = ::pread(fd->get(), header, sizeof header, 0);
  if (got < 0) return fail(platform::os_error("read " + copy.string(), errno));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(platform::os_error("stat " + copy.string(), errno));
  if (got != sizeof header || st.st_size < 512)
    return fail_text("damaged database " + damaged.string() + " is too short");
  repair_header(header, with_log);
  if (::pwrite(fd->get(), header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
    return fail(platform::os_error("write " + copy.string(), errno));
  return {};
}

void remove_if_present(const fs::path& p) {
  if (present(p)) (void)platform::remove_file(p);
}

// Recovery's own temporary files (a database, and what SQLite keeps beside one).
void remove_temporary(const fs::path& p) {
  for (std::string_view s : {"", "-journal", "-wal", "-shm"}) remove_if_present(suffixed(p, s));
}

// Where the marker is written before it takes its name: one name, so that a write cut short
// leaves nothing a later start does not remove.
fs::path marker_temporary(const fs::path& db_path) {
  return suffixed(db_path, ".needs-recovery.tmp");
}

// Where the copy with a repaired header is made, beside the fresh database.
fs::path source_copy_of(const fs::path& fresh) { return suffixed(fresh, "-source"); }

// The damaged file's schema version when its rows are carried at that version and brought
// forward by the migrations, as an intact file of that version would be (7 to 20); 0 when they go
// straight into the current schema.
int64_t migratable_version(db::Connection& src) {
  auto v = src.query_i64("PRAGMA user_version");
  if (!v || *v < migrations::kOldestMigratedVersion || *v >= model::kSchemaVersion) return 0;
  return *v;
}

// Creates the damaged file's own schema (as its sqlite_master states it) at its version in the
// empty `fresh`. Full-text tables come first: they make their own inner tables, which are then
// not created again.
Status create_schema_of(db::Connection& src, db::Connection& fresh, int64_t version) {
  auto st = src.prepare(
      "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name NOT LIKE "
      "'sqlite_%' ORDER BY CASE WHEN type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%' THEN 0 "
      "WHEN type = 'table' THEN 1 WHEN type = 'index' THEN 2 ELSE 3 END, rowid");
  if (!st) return fail(std::move(st.error()));
  std::vector<std::array<std::string, 3>> objects;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    objects.push_back({std::string(st->column_text(0)), std::string(st->column_text(1)),
                       std::string(st->column_text(2))});
  }
  if (auto mode = src.query_i64("PRAGMA auto_vacuum"); mode)
    TRY(fresh.execute_batch(fmt::format("PRAGMA auto_vacuum = {};", *mode)));
  auto tx = fresh.transaction();
  if (!tx) return fail(std::move(tx.error()));
  for (const auto& [type, name, sql] : objects) {
    if (type == "table") {
      auto made = fresh.query_i64("SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", name);
      if (!made) return fail(std::move(made.error()));
      if (*made != 0) continue;
    }
    TRY(fresh.execute_batch(sql));
  }
  TRY(fresh.execute_batch(fmt::format("PRAGMA user_version = {};", version)));
  return tx->commit();
}

// Brings the fresh file, carried at `version`, to the current schema through the migrations. It
// is recovery's own file until it takes the database's name, so the steps make no backups of it:
// the damaged file, kept aside, is the copy of what was there.
Status migrate_carried(db::Connection& fresh, const fs::path& path, int64_t version) {
  Status migrated = migrations::run_chain(fresh, path, version, migrations::Backups::kNone);
  if (!migrated)
    return fail(std::move(migrated.error())
                    .context(fmt::format("migrate the carried rows from schema v{}", version)));
  return {};
}

// Where the report of a recovery waits in the recovered database until a start delivers it.
constexpr std::string_view kReportNs = "recovery";
constexpr std::string_view kReportKey = "report";

std::string report_text(const Report& r) {
  nlohmann::json tables = nlohmann::json::array();
  for (const auto& t : r.tables) {
    tables.push_back({{"name", t.name},
                      {"carried", t.carried},
                      {"damagedSpots", t.damaged_spots},
                      {"complete", t.complete},
                      {"dropped", t.dropped}});
  }
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& k : r.kept) kept.push_back(k.string());
  nlohmann::json out = {{"reason", r.reason},
                        {"recoveredAt", r.recovered_at},
                        {"kept", std::move(kept)},
                        {"headerRepaired", r.header_repaired},
                        {"sessionsFromTranscripts", r.sessions_from_transcripts},
                        {"tables", std::move(tables)}};
  // Replaced, not refused: a reason quoting damaged bytes must not keep the report from its start.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Report> report_from_text(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    Report r;
    r.reason = j.at("reason").get<std::string>();
    r.recovered_at = j.at("recoveredAt").get<std::string>();
    for (const auto& k : j.at("kept")) r.kept.emplace_back(k.get<std::string>());
    r.header_repaired = j.at("headerRepaired").get<bool>();
    r.sessions_from_transcripts = j.at("sessionsFromTranscripts").get<int64_t>();
    for (const auto& t : j.at("tables")) {
      r.tables.push_back({.name = t.at("name").get<std::string>(),
                          .carried = t.at("carried").get<int64_t>(),
                          .damaged_spots = t.at("damagedSpots").get<int64_t>(),
                          .complete = t.at("complete").get<bool>(),
                          .dropped = t.at("dropped").get<int64_t>()});
    }
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Builds the fresh database at `fresh` from the damaged file at `damaged`.
Status build_fresh(const fs::path& damaged, const fs::path& fresh, Report& report) {
  const fs::path source_copy = source_copy_of(fresh);
  ASSIGN_OR_RETURN(db::Connection src, open_read_only(damaged));
  if (auto s = schema_readable(src); !s) {
    if (!is_damage(s.error())) return fail(std::move(s.error()).context("read " + damaged.string()));
    src.close();
    spdlog::warn("damaged database schema unreadable; reading a copy with a repaired header "
                 "path={} error={}",
                 damaged.string(), one_line(s.error()));
    TRY(repaired_copy(damaged, source_copy));
    ASSIGN_OR_RETURN(src, open_read_only(source_copy));
    report.header_repaired = true;
  }
  // SQLite sizes a connection's page cache by a field of the file's header, and a damaged header
  // may ask for billions of pages: every page read would then stay in memory, the whole file by
  // the end of the carry. The rows are read once, in order, so a small cache is enough. Setting
  // it reads the schema: a file whose schema cannot be read refuses, and then the carry below
  // meets the same damage and reports it as it reports any other (nothing is read to fill a
  // cache).
  (void)src.execute_batch(fmt::format("PRAGMA cache_size = -{};", kSourceCacheKiB));

  // Private to its owner like the database it replaces (settings, audit log, session index).
  if (int e = platform::injected_fault(platform::FileOp::kOpen, fresh))
    return fail(platform::os_error("create " + fresh.string(), e));
  const int made = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (made < 0) return fail(platform::os_error("create " + fresh.string(), errno));
  ::close(made);
  auto conn = db::Connection::open(fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                              SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(std::move(conn.error()).context("create " + fresh.string()));
  // A file of its own until it takes the database's name: nothing needs its commits to survive
  // a crash before then, and it is forced to the device as a whole at the end.
  TRY(conn->execute_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"));
  // A repaired header's version field is as damaged as the rest of it.
  int64_t version = report.header_repaired ? 0 : migratable_version(src);
  if (version != 0) {
    if (auto s = create_schema_of(src, *conn, version); !s) {
      if (!is_damage(s.error())) return fail(std::move(s.error()).context("create " + fresh.string()));
      version = 0;  // the old schema is not whole: the rows go into the current one
      conn->close();
      remove_temporary(fresh);
      const int again = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (again < 0) return fail(platform::os_error("create " + fresh.string(), errno));
      ::close(again);
      conn = db::Connection::open(fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                             SQLITE_OPEN_NOMUTEX);
      if (!conn) return fail(std::move(conn.error()).context("create " + fresh.string()));
      TRY(conn->execute_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"));
    }
  }
  if (version == 0) TRY(model::Database::create_schema(*conn));
  Status carried = carry_rows(src.handle(), conn->handle(), report);
  src.close();
  remove_temporary(source_copy);
  TRY(carried);
  if (version != 0) TRY(migrate_carried(*conn, fresh, version));
  // The report travels with the file it describes: whichever start first opens this file once it
  // has the database's name delivers it, even when the start that made it was cut short.
  TRY(store_report(*conn, report));
  conn->close();
  if (int e = platform::injected_fault(platform::FileOp::kSync, fresh))
    return fail(platform::os_error("sync " + fresh.string(), e));
  int fd = ::open(fresh.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_error("open " + fresh.string(), errno));
  const int synced = ::fsync(fd);
  const int sync_errno = errno;
  ::close(fd);
  if (synced != 0) return fail(platform::os_error("sync " + fresh.string(), sync_errno));
  return {};
}

}  // namespace

bool is_damage_code(int sqlite_code) {
  const int primary = sqlite_code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

bool is_damage(const Error& e) { return is_damage_code(e.sqlite_code); }

void keep_system_errno(sqlite3* db, Error& e) {
  const int primary = e.sqlite_code & 0xff;
  if (primary != SQLITE_IOERR && primary != SQLITE_FULL && primary != SQLITE_CANTOPEN) return;
  if (int sys = sqlite3_system_errno(db); sys != 0) e.os_errno = sys;
}

fs::path marker_path(const fs::path& db_path) { return suffixed(db_path, ".needs-recovery"); }

void note_damage(sqlite3* conn, int rc, std::string_view sql) {
  if (conn == nullptr || !is_damage_code(rc)) return;
  // Closing the connection must not fold its log into the damaged file: recovery reads the two
  // together, and the file stays as it was found.
  sqlite3_db_config(conn, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  const char* name = sqlite3_db_filename(conn, "main");
  if (name == nullptr || *name == '\0' || recovery_file(name)) return;
  const fs::path marker = marker_path(name);
  spdlog::error("database damage met; the database is recovered at the next start path={} "
                "error={} sql={}",
                name, sqlite3_errstr(rc), sql);
  if (present(marker)) return;
  const std::string text = fmt::format("{} {}: {}\n", ms_to_ts(now_ms()), sqlite3_errstr(rc), sql);
  if (auto s = platform::replace_file(marker, text, platform::Durability::kDurable,
                                      {.temporary = marker_temporary(name), .permissions = 0600});
      !s) {
    spdlog::error("recovery marker not written path={} error={}", marker.string(), one_line(s.error()));
  }
}

namespace {

// The marker's text while a recovery is under way: the reason on its first line, the name the
// damaged files are kept under on its second. A note of damage met while serving (note_damage)
// begins with its time instead, so the two are never taken for each other.
constexpr std::string_view kReasonLine = "recovering: ";
constexpr std::string_view kKeptLine = "kept: ";

struct UnderWay {
  std::string reason;
  fs::path kept;
};

std::string under_way_text(std::string_view reason, const fs::path& kept) {
  std::string flat(reason);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  return fmt::format("{}{}\n{}{}\n", kReasonLine, flat, kKeptLine, kept.string());
}

std::optional<UnderWay> under_way(std::string_view text) {
  if (!text.starts_with(kReasonLine)) return std::nullopt;
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(end + 1);
  if (!rest.starts_with(kKeptLine)) return std::nullopt;
  rest.remove_prefix(kKeptLine.size());
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  if (rest.empty() || rest.find('\n') != std::string_view::npos) return std::nullopt;
  return UnderWay{.reason = std::string(text.substr(kReasonLine.size(), end - kReasonLine.size())),
                  .kept = fs::path(std::string(rest))};
}

// Whether `kept` is a name recovery gives the database's files: "<db>.damaged-..." beside it. A
// marker naming anything else is taken as a note, never as a file to link or remove.
bool kept_name_of(const fs::path& path, const fs::path& kept) {
  return kept.parent_path() == path.parent_path() &&
         kept.filename().string().starts_with(path.filename().string() + ".damaged-");
}

// Whether two names are one file (a name kept aside as a second link of the other).
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Gives `from` the name `to` as well, leaving it where the next start looks for it; where the
// file system has no second names for a file, moves it (the marker then leads the next start to
// it).
Status keep_as(const fs::path& from, const fs::path& to) {
  Status linked = platform::link_file(from, to);
  if (linked) return {};
  const int e = linked.error().os_errno;
  if (e != EPERM && e != EOPNOTSUPP && e != EXDEV && e != EMLINK && e != ENOSYS) return linked;
  return platform::rename_file(from, to);
}

// The database's own files (the file, its log, its shared-memory file), the log first: a file
// left under its name without its log is only older, while a log beside a file that is not its
// own would be replayed into it.
constexpr std::string_view kParts[] = {"-wal", "-shm", ""};

// Puts the damaged files kept under `aside` back under the database's names, where they are not
// there already, and removes the names recovery gave them.
void put_back(const fs::path& path, const fs::path& aside) {
  for (std::string_view s : kParts) {
    const fs::path kept = suffixed(aside, s);
    const fs::path own = suffixed(path, s);
    if (!present(kept)) continue;
    if (!present(own)) {
      if (auto r = keep_as(kept, own); !r) {
        spdlog::error("damaged database file not put back from={} to={} error={}", kept.string(),
                      own.string(), one_line(r.error()));
        continue;
      }
    }
    if (!same_file(own, kept)) continue;
    if (auto r = platform::remove_file(kept); !r) {
      spdlog::error("second name of the damaged database file not removed path={} error={}",
                    kept.string(), one_line(r.error()));
    }
  }
}

// Takes the damaged log (kept aside) from the database's name, so that it is not replayed into
// the fresh file that takes that name.
Status drop_damaged_log(const fs::path& path, const fs::path& aside) {
  for (std::string_view s : {"-wal", "-shm"}) {
    const fs::path own = suffixed(path, s);
    if (!present(own)) continue;
    if (!same_file(own, suffixed(aside, s)))
      return fail_text(fmt::format("{} is not the file kept aside as {}", own.string(),
                                   suffixed(aside, s).string()));
    if (auto r = platform::remove_file(own); !r)
      return fail(std::move(r.error()).context("remove " + own.string()));
  }
  return {};
}

// What a recovery that did not finish leaves: its fresh file and the copy with a repaired
// header, with what SQLite keeps beside them.
void remove_leftovers(const fs::path& path) {
  const fs::path fresh = suffixed(path, ".recovering");
  remove_temporary(fresh);
  remove_temporary(source_copy_of(fresh));
  remove_if_present(marker_temporary(path));
}

// The marker as it was before this recovery wrote its own text, put back when it does not
// finish (removed when there was none): a note of damage met while serving stays for the next
// start.
void restore_marker(const fs::path& path, const std::optional<std::string>& before) {
  const fs::path marker = marker_path(path);
  Status s = before ? platform::replace_file(marker, *before, platform::Durability::kDurable,
                                             {.temporary = marker_temporary(path),
                                              .permissions = 0600})
                    : platform::remove_file(marker);
  if (!s) spdlog::error("recovery marker not restored path={} error={}", marker.string(), one_line(s.error()));
}

Result<Report> recover_into_place(const fs::path& path, std::string reason,
                                  std::optional<fs::path> kept_before) {
  Report report;
  report.reason = std::move(reason);
  report.recovered_at = ms_to_ts(now_ms());
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const fs::path marker = marker_path(path);
  auto unchanged = [&](Error e) {
    return fail(std::move(e).context(
        fmt::format("recover damaged database {}; nothing was changed", path.string())));
  };
  std::optional<std::string> marker_before;
  if (auto m = platform::read_file_if_exists(marker); m && *m) marker_before = **m;

  // The name the damaged files are kept under: the one an earlier start chose, when it was cut
  // short, so that the files are never kept twice. The database's log and shared-memory file keep
  // their names after it, as SQLite looks for them: "<db>.damaged-<time>-wal".
  fs::path aside;
  if (kept_before) {
    aside = std::move(*kept_before);
  } else {
    constexpr std::string_view kCompanions[] = {"-wal", "-shm"};
    auto named = platform::aside_path(path, "damaged", kCompanions);
    if (!named) return unchanged(std::move(named.error()));
    aside = std::move(*named);
  }

  // The marker says what is under way before anything moves, so that a start cut short at any
  // point is finished or done again by the next one from what it kept.
  if (auto s = platform::replace_file(marker, under_way_text(report.reason, aside),
                                      platform::Durability::kDurable,
                                      {.temporary = marker_temporary(path), .permissions = 0600});
      !s) {
    return unchanged(std::move(s.error()).context("write " + marker.string()));
  }
  (void)platform::sync_dir(folder);

  // The damaged files stay under their names (where the next start finds them) and get the
  // kept name as a second one.
  for (std::string_view s : kParts) {
    const fs::path from = suffixed(path, s);
    const fs::path to = suffixed(aside, s);
    if (present(to) || !present(from)) continue;
    if (auto r = keep_as(from, to); !r) {
      put_back(path, aside);
      restore_marker(path, marker_before);
      (void)platform::sync_dir(folder);
      return unchanged(std::move(r.error()).context(
          fmt::format("keep {} aside as {}", from.string(), to.string())));
    }
  }
  (void)platform::sync_dir(folder);
  // The database file first, then its log and shared-memory file.
  for (std::string_view s : {"", "-wal", "-shm"})
    if (present(suffixed(aside, s))) report.kept.push_back(suffixed(aside, s));

  const fs::path fresh = suffixed(path, ".recovering");
  remove_leftovers(path);
  Status built = build_fresh(aside, fresh, report);
  if (built) {
    built = drop_damaged_log(path, aside);
    (void)platform::sync_dir(folder);
  }
  if (built) built = platform::rename_file(fresh, path);
  if (!built) {
    remove_leftovers(path);
    put_back(path, aside);
    restore_marker(path, marker_before);
    (void)platform::sync_dir(folder);
    std::string others;
    for (std::string_view s : {"-wal", "-shm"})
      if (present(suffixed(path, s)))
        others += (others.empty() ? " with " : " and ") + suffixed(path, s).string();
    return fail(std::move(built.error())
                    .context(fmt::format("recover damaged database {}; it is left as it "
                                         "was{}: move it aside to start with a new database",
                                         path.string(), others)));
  }
  (void)platform::sync_dir(folder);
  return report;
}

}  // namespace

Result<Report> recover(const fs::path& path, std::string reason) {
  return recover_into_place(path, std::move(reason), std::nullopt);
}

Result<Opened> open_database(const fs::path& path) {
  const fs::path marker = marker_path(path);
  std::optional<std::string> reason;
  std::optional<fs::path> kept;
  if (auto noted = platform::read_file_if_exists(marker); noted && *noted) {
    if (auto going = under_way(**noted); going && kept_name_of(path, going->kept)) {
      reason = std::move(going->reason);
      kept = std::move(going->kept);
    } else {
      std::string text = **noted;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      reason = "damage met while serving: " + text;
    }
  }
  if (kept) {
    if (present(path) && present(*kept) && !same_file(path, *kept)) {
      // The fresh database took the name before the start that made it ended: what was left is
      // the clean-up, and the report stored in the database reaches this start.
      spdlog::warn("recovery of an earlier start found in place; finishing it path={} kept={}",
                   path.string(), kept->string());
      remove_leftovers(path);
      if (auto s = platform::remove_file(marker); !s) {
        spdlog::warn("recovery marker not removed path={} error={}", marker.string(),
                     one_line(s.error()));
      }
      reason.reset();
      kept.reset();
    } else if (!present(path) && !present(*kept)) {
      spdlog::warn("recovery marker names files that are gone; removed path={} kept={}",
                   marker.string(), kept->string());
      (void)platform::remove_file(marker);
      reason.reset();
      kept.reset();
    } else {
      spdlog::warn("recovery cut short by the end of an earlier start; recovering again from the "
                   "kept files path={} kept={}",
                   path.string(), kept->string());
    }
  } else if (reason && !present(path)) {
    // The file was moved away since (by hand): there is nothing left to recover.
    spdlog::warn("recovery marker without its database removed path={}", marker.string());
    (void)platform::remove_file(marker);
    reason.reset();
  }
  if (!reason) {
    remove_leftovers(path);
    auto db = model::Database::open(path);
    if (db) {
      Status read = read_needed_tables(db->conn);
      if (read) {
        std::optional<Report> pending = stored_report(db->conn);
        return Opened{.db = std::move(*db), .report = std::move(pending)};
      }
      if (!is_damage(read.error())) {
        spdlog::warn("database check at start failed error={}", one_line(read.error()));
        std::optional<Report> pending = stored_report(db->conn);
        return Opened{.db = std::move(*db), .report = std::move(pending)};
      }
      reason = one_line(read.error());
    } else if (is_damage(db.error())) {
      reason = one_line(db.error());
    } else {
      return fail(open_error(path, db.error()));
    }
  }
  spdlog::warn("database damaged; recovering it, the host answers once it is done path={} "
               "reason={}",
               path.string(), *reason);
  auto report = recover_into_place(path, *reason, std::move(kept));
  if (!report) return fail(std::move(report.error()));
  auto db = model::Database::open(path);
  if (!db) return fail(open_error(path, db.error()));
  if (auto s = platform::remove_file(marker); !s && present(marker)) {
    spdlog::warn("recovery marker not removed path={} error={}", marker.string(),
                 one_line(s.error()));
  }
  return Opened{.db = std::move(*db), .report = std::move(*report)};
}

Status store_report(db::Connection& conn, const Report& report) {
  auto n = conn.execute(
      "INSERT INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, ?4) "
      "ON CONFLICT(ns, key) DO UPDATE SET value_json = excluded.value_json, "
      "updated_at = excluded.updated_at",
      kReportNs, kReportKey, report_text(report), now_ms());
  if (!n) return fail(std::move(n.error()).context("store the recovery report"));
  return {};
}

std::optional<Report> stored_report(db::Connection& conn) {
  auto st = conn.prepare("SELECT value_json FROM kv WHERE ns = ?1 AND key = ?2");
  if (!st) return std::nullopt;
  if (!st->bind_all(kReportNs, kReportKey)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  if (st->column_type(0) == SQLITE_TEXT) {
    if (auto r = report_from_text(st->column_text(0))) return r;
  }
  spdlog::warn("stored recovery report cannot be read; dropped");
  (void)clear_report(conn);
  return std::nullopt;
}

Status clear_report(db::Connection& conn) {
  auto n = conn.execute("DELETE FROM kv WHERE ns = ?1 AND key = ?2", kReportNs, kReportKey);
  if (!n) return fail(std::move(n.error()));
  return {};
}

Result<int64_t> drop_orphan_messages(db::Connection& conn) {
  return conn.execute("DELETE FROM messages WHERE session_id NOT IN (SELECT id FROM sessions)");
}

namespace {

// One foreign key of a table, as its schema declares it.
struct ForeignKey {
  std::string table;                 // the child table
  std::string parent;
  std::vector<std::string> from;     // child columns
  std::vector<std::string> to;       // parent columns; empty: the parent's primary key
  std::string on_delete;
};

Result<std::vector<ForeignKey>> foreign_keys(db::Connection& conn) {
  auto tables = conn.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  if (!tables) return fail(std::move(tables.error()));
  std::vector<std::string> names;
  while (true) {
    auto row = tables->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    names.push_back(tables->get_text(0).value_or(""));
  }
  std::vector<ForeignKey> out;
  for (const auto& table : names) {
    auto list = conn.prepare(
        "SELECT id, \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?1) "
        "ORDER BY id, seq");
    if (!list) return fail(std::move(list.error()));
    TRY(list->bind_all(table));
    int64_t current = -1;
    while (true) {
      auto row = list->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      const int64_t id = list->get_i64(0).value_or(0);
      if (id != current) {
        current = id;
        out.push_back({.table = table,
                       .parent = list->get_text(1).value_or(""),
                       .from = {},
                       .to = {},
                       .on_delete = list->get_text(4).value_or("")});
      }
      out.back().from.push_back(list->get_text(2).value_or(""));
      if (!list->is_null(3)) out.back().to.push_back(list->get_text(3).value_or(""));
    }
  }
  return out;
}

Result<std::vector<std::string>> primary_key(db::Connection& conn, const std::string& table) {
  auto st = conn.prepare("SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk");
  if (!st) return fail(std::move(st.error()));
  TRY(st->bind_all(table));
  std::vector<std::string> out;
  while (true) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    out.push_back(st->get_text(0).value_or(""));
  }
}

// The rows of the key's table whose reference finds no parent row, as a WHERE condition: every
// referencing column set (a NULL in one is no reference) and no parent row with those values.
Result<std::string> dangling(db::Connection& conn, const ForeignKey& fk) {
  std::vector<std::string> to = fk.to;
  if (to.empty()) {
    ASSIGN_OR_RETURN(to, primary_key(conn, fk.parent));
  }
  if (to.size() != fk.from.size() || to.empty())
    return fail_text(fmt::format("foreign key of {} to {} does not match its parent's key",
                                 fk.table, fk.parent));
  std::string set, match;
  for (size_t i = 0; i < to.size(); ++i) {
    const std::string child = sql_name(fk.table) + "." + sql_name(fk.from[i]);
    set += (i == 0 ? "" : " AND ") + child + " IS NOT NULL";
    match += (i == 0 ? "" : " AND ") + sql_name("parent") + "." + sql_name(to[i]) + " = " + child;
  }
  return fmt::format("{} AND NOT EXISTS (SELECT 1 FROM {} AS \"parent\" WHERE {})", set,
                     sql_name(fk.parent), match);
}

}  // namespace

Status settle_foreign_keys(db::Connection& conn, Report& report) {
  ASSIGN_OR_RETURN(std::vector<ForeignKey> keys, foreign_keys(conn));
  // Each pass settles what the last one uncovered (a removed row may leave children behind).
  // Every table is settled alike, with or without rowid: the rows are found by their values.
  for (int pass = 0; pass < 16; ++pass) {
    int64_t changed = 0;
    for (const ForeignKey& fk : keys) {
      ASSIGN_OR_RETURN(std::string where, dangling(conn, fk));
      if (fk.on_delete == "SET NULL") {
        std::string set;
        for (const auto& c : fk.from) set += (set.empty() ? "" : ", ") + sql_name(c) + " = NULL";
        auto n = conn.execute(fmt::format("UPDATE {} SET {} WHERE {}", sql_name(fk.table), set, where));
        if (!n) return fail(std::move(n.error()));
        changed += *n;
        continue;
      }
      auto n = conn.execute(fmt::format("DELETE FROM {} WHERE {}", sql_name(fk.table), where));
      if (!n) return fail(std::move(n.error()));
      changed += *n;
      for (auto& t : report.tables)
        if (t.name == fk.table) t.dropped += *n;
    }
    if (changed == 0) return {};
  }
  return {};
}

}  // namespace db::recovery

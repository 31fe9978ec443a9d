#include "db/recovery.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "db/statement.h"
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

std::string system_text(int e) { return std::error_code(e, std::system_category()).message(); }

// "20261216T042700Z" for the names of kept files.
std::string file_stamp(int64_t ms) {
  std::string ts = ms_to_ts(ms);  // 2026-12-16T04:27:00.000Z
  std::string out;
  for (char c : ts.substr(0, 19))
    if (c != '-' && c != ':') out += c;
  return out + "Z";
}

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

Error open_error(const fs::path& path, const Error& e) {
  std::string text = one_line(e);
  if (e.os_errno != 0) {
    std::string reason = system_text(e.os_errno);
    if (text.find(reason) == std::string::npos) text += " (" + reason + ")";
  }
  Error out = err(fmt::format("open database {}: {}", path.string(), text));
  out.sqlite_code = e.sqlite_code;
  out.os_errno = e.os_errno;
  return out;
}

struct Handle {
  sqlite3* db = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }
  void close() {
    if (db != nullptr) sqlite3_close_v2(db);
    db = nullptr;
  }
};

Status open_read_only(const fs::path& path, Handle& h) {
  h.close();
  int rc = sqlite3_open_v2(path.c_str(), &h.db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) return fail(sqlite_error(h.db, rc).context("open " + path.string()));
  sqlite3_extended_result_codes(h.db, 1);
  return {};
}

Status schema_readable(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  return {};
}

uint32_t read_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A copy of the damaged file whose header says what SQLite needs to read it: the format text,
// a sane page size and field widths, and a page count taken from the file's length (a file cut
// short then reads up to its cut). The log is copied beside it when there is one.
Status repaired_copy(const fs::path& damaged, const fs::path& copy) {
  auto bytes = platform::read_file(damaged);
  if (!bytes) return fail(std::move(bytes.error()));
  std::string& b = *bytes;
  if (b.size() < 512) return fail_text("damaged database " + damaged.string() + " is too short");
  auto* h = reinterpret_cast<unsigned char*>(b.data());
  std::memcpy(h, "SQLite format 3", 16);
  const unsigned page = (unsigned{h[16]} << 8) | h[17];
  const bool page_ok = page == 1 || (page >= 512 && page <= 32768 && (page & (page - 1)) == 0);
  if (!page_ok) {
    h[16] = 0x10;  // 4096, the host's page size
    h[17] = 0x00;
  }
  const bool with_log = present(suffixed(damaged, "-wal"));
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
  TRY(platform::replace_file(copy, b, platform::Durability::kAtomic, {.permissions = 0600}));
  if (with_log) {
    auto log = platform::read_file(suffixed(damaged, "-wal"));
    if (!log) return fail(std::move(log.error()));
    TRY(platform::replace_file(suffixed(copy, "-wal"), *log, platform::Durability::kAtomic,
                               {.permissions = 0600}));
  }
  return {};
}

void remove_if_present(const fs::path& p) {
  if (present(p)) (void)platform::remove_file(p);
}

// Recovery's own temporary files (a database, and what SQLite keeps beside one).
void remove_temporary(const fs::path& p) {
  for (std::string_view s : {"", "-journal", "-wal", "-shm"}) remove_if_present(suffixed(p, s));
}

// Builds the fresh database at `fresh` from the damaged file at `damaged`.
Status build_fresh(const fs::path& damaged, const fs::path& fresh, Report& report) {
  Handle src;
  const fs::path source_copy = suffixed(fresh, "-source");
  TRY(open_read_only(damaged, src));
  if (auto s = schema_readable(src.db); !s) {
    if (!is_damage(s.error())) return fail(std::move(s.error()).context("read " + damaged.string()));
    src.close();
    spdlog::warn("damaged database schema unreadable; reading a copy with a repaired header "
                 "path={} error={}",
                 damaged.string(), one_line(s.error()));
    TRY(repaired_copy(damaged, source_copy));
    TRY(open_read_only(source_copy, src));
    report.header_repaired = true;
  }

  // Private to its owner like the database it replaces (settings, audit log, session index).
  const int made = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (made < 0) return fail(platform::os_error("create " + fresh.string(), errno));
  ::close(made);
  auto conn = db::Connection::open(fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                              SQLITE_OPEN_NOMUTEX);
  if (!conn) return fail(std::move(conn.error()).context("create " + fresh.string()));
  // A file of its own until it takes the database's name: nothing needs its commits to survive
  // a crash before then, and it is forced to the device as a whole at the end.
  TRY(conn->execute_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"));
  TRY(model::Database::create_schema(*conn));
  Status carried = carry_rows(src.db, conn->handle(), report);
  src.close();
  remove_temporary(source_copy);
  TRY(carried);
  conn->close();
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
                                      {.permissions = 0600});
      !s) {
    spdlog::error("recovery marker not written path={} error={}", marker.string(), one_line(s.error()));
  }
}

Result<Report> recover(const fs::path& path, std::string reason) {
  Report report;
  report.reason = std::move(reason);
  const int64_t now = now_ms();
  report.recovered_at = ms_to_ts(now);
  fs::path aside = suffixed(path, ".damaged-" + file_stamp(now));
  for (int n = 2; present(aside); ++n)
    aside = suffixed(path, fmt::format(".damaged-{}-{}", file_stamp(now), n));

  // The log first: a database file left under its name without its log is only older, while a
  // log left beside a file that is not its own would be replayed into it.
  std::vector<std::pair<fs::path, fs::path>> moved;
  auto put_back = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (auto s = platform::rename_file(it->second, it->first); !s) {
        spdlog::error("damaged database file not put back from={} to={} error={}",
                      it->second.string(), it->first.string(), one_line(s.error()));
      }
    }
  };
  std::string names;
  for (std::string_view s : {"-wal", "-shm", ""}) {
    const fs::path from = suffixed(path, s);
    if (!present(from)) continue;
    const fs::path to = suffixed(aside, s);
    if (auto r = platform::rename_file(from, to); !r) {
      put_back();
      return fail(err(fmt::format("recover damaged database {}: keep {} aside: {}; nothing was changed",
                                  path.string(), from.string(), one_line(r.error()))));
    }
    moved.emplace_back(from, to);
    names += (names.empty() ? "" : ", ") + to.string();
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  (void)platform::sync_dir(folder);

  const fs::path fresh = suffixed(path, ".recovering");
  remove_temporary(fresh);
  Status built = build_fresh(aside, fresh, report);
  if (built) built = platform::rename_file(fresh, path);
  if (!built) {
    remove_temporary(fresh);
    put_back();
    (void)platform::sync_dir(folder);
    std::string files;
    for (const auto& [from, to] : moved) files += (files.empty() ? "" : ", ") + from.string();
    return fail(err(fmt::format(
        "recover damaged database {}: {}; the damaged files are left as they were ({}); move "
        "them aside to start with a new database",
        path.string(), one_line(built.error()), files.empty() ? path.string() : files)));
  }
  (void)platform::sync_dir(folder);
  // The database file first, then its log and shared-memory file.
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) report.kept.push_back(it->second);
  return report;
}

Result<Opened> open_database(const fs::path& path) {
  std::optional<std::string> reason;
  if (auto noted = platform::read_file_if_exists(marker_path(path)); noted && *noted) {
    std::string text = **noted;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    reason = "damage met while serving: " + text;
    if (!present(path)) {
      // The file was moved away since (by hand): there is nothing left to recover.
      spdlog::warn("recovery marker without its database removed path={}",
                   marker_path(path).string());
      (void)platform::remove_file(marker_path(path));
      reason.reset();
    }
  }
  if (!reason) {
    auto db = model::Database::open(path);
    if (db) {
      Status read = read_needed_tables(db->conn);
      if (read) return Opened{.db = std::move(*db), .report = std::nullopt};
      if (!is_damage(read.error())) {
        spdlog::warn("database check at start failed error={}", one_line(read.error()));
        return Opened{.db = std::move(*db), .report = std::nullopt};
      }
      reason = one_line(read.error());
    } else if (is_damage(db.error())) {
      reason = one_line(db.error());
    } else {
      return fail(open_error(path, db.error()));
    }
  }
  spdlog::warn("database damaged; recovering it path={} reason={}", path.string(), *reason);
  auto report = recover(path, *reason);
  if (!report) return fail(std::move(report.error()));
  auto db = model::Database::open(path);
  if (!db) return fail(open_error(path, db.error()));
  if (auto s = platform::remove_file(marker_path(path)); !s && present(marker_path(path))) {
    spdlog::warn("recovery marker not removed path={} error={}", marker_path(path).string(),
                 one_line(s.error()));
  }
  return Opened{.db = std::move(*db), .report = std::move(*report)};
}

Result<int64_t> drop_orphan_messages(db::Connection& conn) {
  return conn.execute("DELETE FROM messages WHERE session_id NOT IN (SELECT id FROM sessions)");
}

Status settle_foreign_keys(db::Connection& conn, Report& report) {
  // Each pass settles what the last one uncovered (a removed row may leave children behind).
  for (int pass = 0; pass < 16; ++pass) {
    auto check = conn.prepare("SELECT \"table\", rowid, fkid FROM pragma_foreign_key_check");
    if (!check) return fail(std::move(check.error()));
    struct Violation {
      std::string table;
      int64_t rowid;
      int64_t fk;
    };
    std::vector<Violation> found;
    while (true) {
      auto row = check->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      if (check->is_null(1)) continue;  // a table without rowid: none has a foreign key
      found.push_back({check->get_text(0).value_or(""), check->get_i64(1).value_or(0),
                       check->get_i64(2).value_or(0)});
    }
    if (found.empty()) return {};
    for (const auto& v : found) {
      auto fk = conn.prepare(
          "SELECT \"from\", on_delete FROM pragma_foreign_key_list(?1) WHERE id = ?2");
      if (!fk) return fail(std::move(fk.error()));
      TRY(fk->bind_all(v.table, v.fk));
      std::vector<std::string> columns;
      bool clear = true;
      while (true) {
        auto row = fk->step();
        if (!row) return fail(std::move(row.error()));
        if (!*row) break;
        columns.push_back(fk->get_text(0).value_or(""));
        if (fk->get_text(1).value_or("") != "SET NULL") clear = false;
      }
      if (clear && !columns.empty()) {
        std::string set;
        for (const auto& c : columns) set += (set.empty() ? "\"" : ", \"") + c + "\" = NULL";
        TRY(conn.execute(fmt::format("UPDATE \"{}\" SET {} WHERE rowid = ?1", v.table, set),
                         v.rowid));
        continue;
      }
      auto n = conn.execute(fmt::format("DELETE FROM \"{}\" WHERE rowid = ?1", v.table), v.rowid);
      if (!n) return fail(std::move(n.error()));
      for (auto& t : report.tables)
        if (t.name == v.table) t.dropped += *n;
    }
  }
  return {};
}

}  // namespace db::recovery

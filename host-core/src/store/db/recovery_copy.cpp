// Carrying rows out of a damaged database (recovery.h, step 3).
#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/recovery.h"
#include "db/recovery_internal.h"
#include "db/statement.h"
#include "platform/fd.h"
#include "platform/file.h"

namespace db::recovery {

std::string sql_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

std::string sql_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// One statement of either connection, finalised with its owner.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(st_); }
  int prepare(sqlite3* db, const std::string& sql) {
    sqlite3_finalize(st_);
    st_ = nullptr;
    return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr);
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
};

Status exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error e = err(std::string(msg ? msg : sqlite3_errstr(rc)));
  e.sqlite_code = rc;
  sqlite3_free(msg);
  return fail(std::move(e));
}

Result<std::vector<std::string>> texts(sqlite3* db, const std::string& sql) {
  Stmt st;
  if (int rc = st.prepare(db, sql); rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.get(), 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  if (rc != SQLITE_DONE) return fail(sqlite_error(db, rc));
  return out;
}

// The fresh schema's ordinary tables, parents before the tables that reference them.
Result<std::vector<std::string>> tables_in_dependency_order(sqlite3* fresh) {
  ASSIGN_OR_RETURN(
      std::vector<std::string> names,
      texts(fresh,
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
            "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%' ORDER BY rowid"));
  std::map<std::string, std::set<std::string>> parents;
  for (const auto& n : names) {
    ASSIGN_OR_RETURN(std::vector<std::string> refs,
                     texts(fresh, "SELECT DISTINCT \"table\" FROM pragma_foreign_key_list(" +
                                      sql_literal(n) + ")"));
    for (auto& r : refs)
      if (r != n) parents[n].insert(std::move(r));
  }
  std::vector<std::string> out;
  std::set<std::string> placed;
  while (out.size() < names.size()) {
    bool progress = false;
    for (const auto& n : names) {
      if (placed.contains(n)) continue;
      bool ready = std::all_of(parents[n].begin(), parents[n].end(),
                               [&](const std::string& p) { return placed.contains(p); });
      if (!ready) continue;
      out.push_back(n);
      placed.insert(n);
      progress = true;
    }
    if (!progress) {  // a cycle: the rest in schema order
      for (const auto& n : names)
        if (!placed.contains(n)) out.push_back(n);
      break;
    }
  }
  return out;
}

struct Columns {
  std::vector<std::string> names;  // carried: in both schemas
  bool without_rowid = false;
  std::vector<std::string> key;  // primary key columns of a table without rowid
};

// Column names of `table` in a connection's schema, with the primary key order.
Result<std::vector<std::pair<std::string, int>>> table_info(sqlite3* db, const std::string& table) {
  Stmt st;
  const std::string sql =
      "SELECT name, pk FROM pragma_table_info(" + sql_literal(table) + ") ORDER BY cid";
  if (int rc = st.prepare(db, sql); rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  std::vector<std::pair<std::string, int>> out;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st.get(), 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "", sqlite3_column_int(st.get(), 1));
  }
  if (rc != SQLITE_DONE) return fail(sqlite_error(db, rc));
  return out;
}

Result<Columns> carried_columns(sqlite3* damaged, sqlite3* fresh, const std::string& table) {
  ASSIGN_OR_RETURN(auto mine, table_info(fresh, table));
  ASSIGN_OR_RETURN(auto theirs, table_info(damaged, table));
  std::set<std::string> present;
  for (auto& [n, pk] : theirs) present.insert(n);
  Columns c;
  std::vector<std::pair<int, std::string>> key;
  for (auto& [n, pk] : mine) {
    if (present.contains(n)) c.names.push_back(n);
    if (pk > 0) key.emplace_back(pk, n);
  }
  std::sort(key.begin(), key.end());
  for (auto& [i, n] : key) c.key.push_back(n);
  auto wr = texts(fresh, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = " +
                             sql_literal(table));
  if (!wr) return fail(std::move(wr.error()));
  c.without_rowid =
      !wr->empty() && wr->front().find("WITHOUT ROWID") != std::string::npos;
  return c;
}

// The log's news of a long carry: a line every few seconds, so that whoever waits for the start
// (the desktop, a user reading the log) sees it move.
class Progress {
 public:
  void row(const std::string& table) {
    ++rows_;
    if ((rows_ & 0xfff) != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - said_ < kEvery) return;
    said_ = now;
    spdlog::info("recovering damaged database rows_carried={} table={} seconds={}", rows_, table,
                 std::chrono::duration_cast<std::chrono::seconds>(now - started_).count());
  }
  int64_t rows() const { return rows_; }
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  static constexpr std::chrono::seconds kEvery{5};
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point said_ = started_;
  int64_t rows_ = 0;
};

// Copies rows from a running SELECT into the INSERT; counts them.
class Carrier {
 public:
  Carrier(sqlite3* damaged, sqlite3* fresh, TableOutcome& out, Progress& progress)
      : damaged_(damaged), fresh_(fresh), out_(out), progress_(progress) {}

  // REPLACE lets a carried row take the place of one the fresh schema made itself (the search
  // index's own records); ABORT keeps what was carried already, and put() then tells that the
  // row's key was met (a table read from both ends meets its first pass there).
  Status prepare_insert(const std::string& table, const std::vector<std::string>& cols,
                        bool with_rowid, std::string_view conflict = "REPLACE") {
    std::string names, marks;
    int i = 0;
    if (with_rowid) {
      names = "rowid";
      marks = "?1";
      i = 1;
    }
    for (const auto& c : cols) {
      if (!names.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += sql_name(c);
      marks += fmt::format("?{}", ++i);
    }
    const std::string sql =
        fmt::format("INSERT OR {} INTO main.{} ({}) VALUES ({})", conflict, sql_name(table), names,
                    marks);
    if (int rc = insert_.prepare(fresh_, sql); rc != SQLITE_OK)
      return fail(sqlite_error(fresh_, rc));
    conflict_ = conflict;
    return {};
  }

  // Whether the last put() met a row of the same key carried before (ABORT only).
  bool met() const { return met_; }

  // Inserts the current row of `sel` (all its columns, in order).
  Status put(sqlite3_stmt* sel) {
    met_ = false;
    const int n = sqlite3_column_count(sel);
    for (int i = 0; i < n; ++i) sqlite3_bind_value(insert_.get(), i + 1, sqlite3_column_value(sel, i));
    int rc = sqlite3_step(insert_.get());
    sqlite3_reset(insert_.get());
    if (rc != SQLITE_DONE) {
      // A row the fresh schema refuses (a value its checks do not allow, a NOT NULL column the
      // damaged one lacked) is lost alone, and counted as lost.
      if (rc == SQLITE_CONSTRAINT_PRIMARYKEY && conflict_ == "ABORT") {
        met_ = true;
        return {};
      }
      if ((rc & 0xff) == SQLITE_CONSTRAINT) {
        ++out_.dropped;
        out_.complete = false;
        return {};
      }
      return fail(sqlite_error(fresh_, rc).context("write recovered row"));
    }
    if (sqlite3_changes(fresh_) > 0) ++out_.carried;
    progress_.row(out_.name);
    return {};
  }

  sqlite3* damaged() const { return damaged_; }

 private:
  sqlite3* damaged_;
  sqlite3* fresh_;
  TableOutcome& out_;
  Progress& progress_;
  Stmt insert_;
  std::string_view conflict_;
  bool met_ = false;
};

std::string select_list(const std::vector<std::string>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += sql_name(c);
  }
  return out;
}

// Runs the probe "rows after `threshold`" once: whether it reads (a row or the end) without
// meeting damage.
bool reads_after(sqlite3_stmt* probe, int64_t threshold) {
  sqlite3_reset(probe);
  sqlite3_bind_int64(probe, 1, threshold);
  int rc = sqlite3_step(probe);
  sqlite3_reset(probe);
  return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// The smallest threshold above `after` from which reading works again, or none when nothing
// after it can be read.
std::optional<int64_t> resume_point(sqlite3_stmt* probe, int64_t after) {
  // Probe ever further: 1, 2, 4, ... past the last good rowid.
  int64_t good = 0;
  bool found = false;
  int64_t bad = after;
  for (uint64_t step = 1; step != 0 && step <= static_cast<uint64_t>(INT64_MAX); step <<= 1) {
    if (after > INT64_MAX - static_cast<int64_t>(step)) break;
    const int64_t t = after + static_cast<int64_t>(step);
    if (reads_after(probe, t)) {
      good = t;
      found = true;
      break;
    }
    bad = t;
  }
  if (!found) return std::nullopt;
  // Narrow back: the smallest working threshold in (bad, good].
  while (good - bad > 1) {
    const int64_t mid = bad + (good - bad) / 2;
    if (reads_after(probe, mid))
      good = mid;
    else
      bad = mid;
  }
  return good;
}

Status carry_rowid_table(Carrier& carrier, const std::string& table, const Columns& cols,
                         TableOutcome& out) {
  sqlite3* src = carrier.damaged();
  const std::string list = cols.names.empty() ? "" : ", " + select_list(cols.names);
  const std::string from = "SELECT rowid" + list + " FROM main." + sql_name(table) +
                           " WHERE rowid > ?1 ORDER BY rowid";
  Stmt sel, probe;
  if (int rc = sel.prepare(src, from); rc != SQLITE_OK) return fail(sqlite_error(src, rc));
  if (int rc = probe.prepare(src, from + " LIMIT 1"); rc != SQLITE_OK)
    return fail(sqlite_error(src, rc));
  TRY(carrier.prepare_insert(table, cols.names, true));
  int64_t after = INT64_MIN;
  bool any = false;  // a row was read, or the search past damage started
  while (true) {
    sqlite3_reset(sel.get());
    sqlite3_bind_int64(sel.get(), 1, after);
    int rc;
    while ((rc = sqlite3_step(sel.get())) == SQLITE_ROW) {
      TRY(carrier.put(sel.get()));
      after = sqlite3_column_int64(sel.get(), 0);
      any = true;
    }
    if (rc == SQLITE_DONE) return {};
    if (!is_damage_code(rc)) return fail(sqlite_error(src, rc));
    out.complete = false;
    ++out.damaged_spots;
    // Damage before the first row: the search starts at 0, as the host's rowids are positive.
    if (!any) {
      any = true;
      after = 0;
      if (reads_after(probe.get(), after)) continue;
    }
    auto resume = resume_point(probe.get(), after);
    if (!resume) return {};
    after = *resume;
  }
}

// Tables without rowid: forwards until damage, then backwards from the end until damage (or
// the rows already carried).
Status carry_keyed_table(Carrier& carrier, const std::string& table, const Columns& cols,
                         TableOutcome& out) {
  sqlite3* src = carrier.damaged();
  std::string order_asc, order_desc;
  for (const auto& k : cols.key) {
    if (!order_asc.empty()) {
      order_asc += ", ";
      order_desc += ", ";
    }
    order_asc += sql_name(k);
    order_desc += sql_name(k) + " DESC";
  }
  const std::string base = "SELECT " + select_list(cols.names) + " FROM main." + sql_name(table);
  TRY(carrier.prepare_insert(table, cols.names, false));
  const std::string orders[] = {order_asc, order_desc};
  for (int pass = 0; pass < 2; ++pass) {
    const std::string& order = orders[pass];
    if (pass == 1) TRY(carrier.prepare_insert(table, cols.names, false, "ABORT"));
    Stmt sel;
    const std::string sql = order.empty() ? base : base + " ORDER BY " + order;
    if (int rc = sel.prepare(src, sql); rc != SQLITE_OK) return fail(sqlite_error(src, rc));
    int rc;
    while ((rc = sqlite3_step(sel.get())) == SQLITE_ROW) {
      TRY(carrier.put(sel.get()));
      // Backwards, a row already carried means the two passes met.
      if (carrier.met()) break;
    }
    if (rc == SQLITE_DONE || rc == SQLITE_ROW || order.empty()) return {};
    if (!is_damage_code(rc)) return fail(sqlite_error(src, rc));
    if (out.complete) {
      out.complete = false;
      ++out.damaged_spots;
    }
  }
  return {};
}

}  // namespace

Status carry_rows(sqlite3* damaged, sqlite3* fresh, Report& report) {
  ASSIGN_OR_RETURN(std::vector<std::string> order, tables_in_dependency_order(fresh));
  std::set<std::string> theirs;
  if (auto names = texts(damaged, "SELECT name FROM sqlite_master WHERE type = 'table'"); names)
    theirs.insert(names->begin(), names->end());

  // The search index is kept up by triggers on the messages: carried as it is, its rows must not
  // be indexed a second time while the messages arrive.
  ASSIGN_OR_RETURN(std::vector<std::string> triggers,
                   texts(fresh, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND "
                                "tbl_name = 'messages'"));
  ASSIGN_OR_RETURN(std::vector<std::string> trigger_names,
                   texts(fresh, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND "
                                "tbl_name = 'messages'"));
  for (const auto& t : trigger_names) TRY(exec(fresh, "DROP TRIGGER " + sql_name(t)));

  // A step of the file layer's fault seam for each table that brought rows, so that a test can
  // end or fail the carry between tables as it does any other write.
  const char* name = sqlite3_db_filename(fresh, "main");
  const std::filesystem::path fresh_path = name ? name : "";
  Progress progress;
  TRY(exec(fresh, "BEGIN"));
  bool index_whole = true;
  for (const std::string& table : order) {
    TableOutcome out{.name = table};
    const bool index_part = table == "messages" || table.starts_with("messages_fts");
    if (!theirs.contains(table)) {
      out.complete = false;
    } else if (auto cols = carried_columns(damaged, fresh, table); !cols) {
      if (!is_damage(cols.error())) return fail(std::move(cols.error()));
      out.complete = false;
      ++out.damaged_spots;
    } else {
      Carrier carrier(damaged, fresh, out, progress);
      Status s = cols->without_rowid ? carry_keyed_table(carrier, table, *cols, out)
                                     : carry_rowid_table(carrier, table, *cols, out);
      if (!s) {
        if (!is_damage(s.error())) return fail(std::move(s.error()).context("carry " + table));
        out.complete = false;
        ++out.damaged_spots;
      }
    }
    // A refused message row leaves the carried index pointing at a message that is not there.
    if (index_part && (!out.complete || out.dropped != 0)) index_whole = false;
    if (out.carried != 0) {
      if (int e = platform::injected_fault(platform::FileOp::kWrite, fresh_path))
        return fail(platform::os_error("write " + fresh_path.string(), e).context("carry " + table));
    }
    report.tables.push_back(std::move(out));
  }
  for (const auto& t : triggers) TRY(exec(fresh, t));
  ASSIGN_OR_RETURN(std::vector<std::string> index_table,
                   texts(fresh, "SELECT name FROM sqlite_master WHERE name = 'messages_fts'"));
  if (!index_whole && !index_table.empty()) {
    // Rebuilt from the messages that came over; what the index tables held is replaced. The
    // longest step of a large recovery, with no row count of its own to tell.
    spdlog::info("recovering damaged database: rebuilding the message search index rows_carried={} "
                 "seconds={:.1f}",
                 progress.rows(), progress.seconds());
    TRY(exec(fresh, "INSERT INTO messages_fts(messages_fts) VALUES('rebuild')"));
  }
  TRY(exec(fresh, "COMMIT"));
  spdlog::info("recovering damaged database: rows carried rows_carried={} seconds={:.1f}",
               progress.rows(), progress.seconds());
  // Carried tables are reported by their own names; the index's inner tables are not the user's.
  std::erase_if(report.tables,
                [](const TableOutcome& t) { return t.name.starts_with("messages_fts"); });
  return {};
}

}  // namespace db::recovery

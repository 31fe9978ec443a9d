// The database step of the relocation command.
//
// The copy's database is opened with a bare connection (no schema upgrade, no maintenance), so
// nothing but the path values changes in it. All changes run in one transaction: a failure
// (a remapped path or key that collides with an existing row, a value that does not parse)
// rolls every one of them back.
#include <sqlite3.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "relocation/relocation.h"

namespace data_relocation {

namespace {

bool is_identifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

enum class Content { kPath, kJson };

struct PathColumn {
  const char* table;
  const char* column;
  Content content;
};

constexpr PathColumn kPathColumns[] = {
    {"projects", "path", Content::kPath},
    {"artifacts", "path", Content::kPath},
    {"turn_queue", "attachments_json", Content::kJson},
    {"scheduled_tasks", "config_json", Content::kJson},
};

Status relocate_column(db::Connection& conn, const Roots& roots, const PathColumn& c) {
  const std::string table = c.table;
  const std::string column = c.column;
  std::vector<std::string> values;
  {
    auto st = conn.prepare("SELECT DISTINCT " + column + " FROM " + table + " WHERE " + column +
                           " IS NOT NULL");
    if (!st) return fail(std::move(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto v = st->get_text(0);
      if (!v) return fail(std::move(v.error()));
      values.push_back(std::move(*v));
    }
  }
  const std::string update =
      "UPDATE " + table + " SET " + column + " = ?1 WHERE " + column + " = ?2";
  for (const std::string& old_value : values) {
    std::optional<std::string> new_value;
    if (c.content == Content::kPath) {
      new_value = roots.remap(old_value);
    } else {
      auto parsed = json::parse(old_value);
      if (!parsed)
        return fail(std::move(parsed.error()).context("parse relocation database metadata"));
      if (roots.structured(*parsed)) new_value = json::to_compact(*parsed);
    }
    if (!new_value || *new_value == old_value) continue;
    TRY(conn.execute(update, *new_value, old_value));
  }
  return {};
}

struct KvRow {
  std::string ns;
  std::string key;
  std::string value_json;
};

Status relocate_kv(db::Connection& conn, const Roots& roots) {
  std::vector<KvRow> rows;
  {
    auto st = conn.prepare(
        "SELECT ns, key, value_json FROM kv WHERE ns IN "
        "('app','ui','projectGroups','projectMemory','projectInstructions')");
    if (!st) return fail(std::move(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return fail(std::move(row.error()));
      if (!*row) break;
      auto ns = st->get_text(0);
      if (!ns) return fail(std::move(ns.error()));
      auto key = st->get_text(1);
      if (!key) return fail(std::move(key.error()));
      auto value = st->get_text(2);
      if (!value) return fail(std::move(value.error()));
      rows.push_back({std::move(*ns), std::move(*key), std::move(*value)});
    }
  }
  for (const KvRow& row : rows) {
    // Project memory and instructions are keyed by the project's path.
    const bool keyed_by_path = row.ns == "projectMemory" || row.ns == "projectInstructions";
    std::string new_key = row.key;
    bool key_changed = false;
    if (keyed_by_path) {
      if (auto mapped = roots.remap(row.key)) {
        key_changed = *mapped != row.key;
        new_key = std::move(*mapped);
      }
    }
    auto value = json::parse(row.value_json);
    if (!value) return fail(std::move(value.error()).context("parse relocation settings metadata"));
    bool value_changed = false;
    if (row.ns == "app" && row.key == "currentProjectId") {
      value_changed = roots.string(*value);
    } else if (!keyed_by_path) {
      value_changed = roots.structured(*value);
    }
    if (!key_changed && !value_changed) continue;
    auto n = conn.execute("UPDATE kv SET key = ?1, value_json = ?2 WHERE ns = ?3 AND key = ?4",
                          new_key, json::to_compact(*value), row.ns, row.key);
    if (!n) return fail(std::move(n.error()));
  }
  return {};
}

}  // namespace

Result<bool> column_exists(db::Connection& conn, std::string_view table, std::string_view column) {
  // Only the fixed names of this module come here; refuse anything that is not a plain name
  // rather than splice it into SQL.
  if (!is_identifier(table)) return fail_text("invalid table name: " + std::string(table));
  auto st = conn.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return fail(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return false;
    if (st->column_type(1) == SQLITE_TEXT && st->column_text(1) == column) return true;
  }
}

Status relocate_database(const Roots& roots) {
  const std::filesystem::path root(roots.copied_root());
  const auto path = root / "tarn.sqlite";
  auto present = regular_file(path);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return {};
  for (const char* side : {"tarn.sqlite-wal", "tarn.sqlite-shm"}) {
    TRY(regular_file(root / side));
  }

  // Read-write, never created, and never through a link.
  auto conn = db::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!conn) return fail(std::move(conn.error()));
  sqlite3_busy_timeout(conn->handle(), 5000);
  {
    auto tx = conn->transaction();
    if (!tx) return fail(std::move(tx.error()));
    for (const PathColumn& c : kPathColumns) {
      auto exists = column_exists(*conn, c.table, c.column);
      if (!exists) return fail(std::move(exists.error()));
      if (!*exists) continue;
      if (auto s = relocate_column(*conn, roots, c); !s) return s;
    }
    auto has_kv = column_exists(*conn, "kv", "value_json");
    if (!has_kv) return fail(std::move(has_kv.error()));
    if (*has_kv) {
      if (auto s = relocate_kv(*conn, roots); !s) return s;
    }
    if (auto s = tx->commit(); !s) return s;
  }

  auto st = conn->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st) return fail(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail_text("relocated database checkpoint is busy");
  auto busy = st->get_i64(0);
  if (!busy) return fail(std::move(busy.error()));
  if (*busy != 0) return fail_text("relocated database checkpoint is busy");
  return {};
}

}  // namespace data_relocation

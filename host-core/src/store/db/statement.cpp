#include "db/statement.h"

#include <fmt/core.h>

#include "db/recovery.h"
#include "db/statement_cache.h"

namespace db {

Error sqlite_error(sqlite3* db) {
  if (db == nullptr) return err("out of memory");
  Error e = err(std::string(sqlite3_errmsg(db)));
  e.sqlite_code = sqlite3_extended_errcode(db);
  recovery::keep_system_errno(db, e);
  return e;
}

Error sqlite_error(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return sqlite_error(db);
  Error e = err(std::string(sqlite3_errstr(rc)));
  e.sqlite_code = rc;
  return e;
}

bool is_unique_violation(const Error& e) {
  return e.sqlite_code == SQLITE_CONSTRAINT_UNIQUE || e.sqlite_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), cache_(other.cache_) {
  other.stmt_ = nullptr;
  other.cache_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    cache_ = other.cache_;
    other.stmt_ = nullptr;
    other.cache_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cache_ != nullptr) {
    cache_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  cache_ = nullptr;
}

std::string_view Statement::sql() const {
  const char* s = stmt_ ? sqlite3_sql(stmt_) : nullptr;
  return s ? std::string_view(s) : std::string_view();
}

static Status bind_result(sqlite3_stmt* st, int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_error(sqlite3_db_handle(st), rc));
}

Status Statement::bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc == SQLITE_RANGE) return fail_text(fmt::format("Invalid parameter index: {}", index));
  return bind_result(stmt_, rc);
}

Status Statement::bind(int index, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, index, v);
  if (rc == SQLITE_RANGE) return fail_text(fmt::format("Invalid parameter index: {}", index));
  return bind_result(stmt_, rc);
}

Status Statement::bind(int index, double v) {
  int rc = sqlite3_bind_double(stmt_, index, v);
  if (rc == SQLITE_RANGE) return fail_text(fmt::format("Invalid parameter index: {}", index));
  return bind_result(stmt_, rc);
}

Status Statement::bind(int index, std::string_view v) {
  int rc = sqlite3_bind_text64(stmt_, index, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc == SQLITE_RANGE) return fail_text(fmt::format("Invalid parameter index: {}", index));
  return bind_result(stmt_, rc);
}

Status Statement::bind_blob(int index, const void* data, size_t size) {
  static const char kEmpty = 0;
  int rc = sqlite3_bind_blob64(stmt_, index, data ? data : &kEmpty, size, SQLITE_TRANSIENT);
  if (rc == SQLITE_RANGE) return fail_text(fmt::format("Invalid parameter index: {}", index));
  return bind_result(stmt_, rc);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(sqlite3_db_handle(stmt_), rc);
  recovery::note_damage(sqlite3_db_handle(stmt_), e.sqlite_code, sql());
  // Leave the statement reusable (and release its locks) after a failure.
  sqlite3_reset(stmt_);
  return fail(std::move(e));
}

Result<int64_t> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) break;
  }
  int64_t n = sqlite3_changes64(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return n;
}

Result<std::vector<std::string>> Statement::texts() {
  std::vector<std::string> out;
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto text = get_text(0);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? std::string(n) : std::string();
}

std::optional<int> Statement::column_index(std::string_view name) const {
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c != nullptr && name == c) return i;
  }
  return std::nullopt;
}

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

Status Statement::check(int i, bool null_ok, int t1, int t2) const {
  if (i < 0 || i >= column_count()) return fail_text(fmt::format("Invalid column index: {}", i));
  int t = column_type(i);
  if (t == t1 || t == t2 || (null_ok && t == SQLITE_NULL)) return {};
  return fail_text(fmt::format("Invalid column type {} at index: {}, name: {}", type_name(t), i,
                               column_name(i)));
}

Result<int64_t> Statement::get_i64(int i) const {
  if (auto c = check(i, false, SQLITE_INTEGER); !c) return std::unexpected(std::move(c.error()));
  return sqlite3_column_int64(stmt_, i);
}

Result<std::optional<int64_t>> Statement::get_opt_i64(int i) const {
  if (auto c = check(i, true, SQLITE_INTEGER); !c) return std::unexpected(std::move(c.error()));
  if (is_null(i)) return std::optional<int64_t>();
  return std::optional<int64_t>(sqlite3_column_int64(stmt_, i));
}

Result<double> Statement::get_f64(int i) const {
  if (auto c = check(i, false, SQLITE_FLOAT, SQLITE_INTEGER); !c)
    return std::unexpected(std::move(c.error()));
  return sqlite3_column_double(stmt_, i);
}

Result<std::optional<double>> Statement::get_opt_f64(int i) const {
  if (auto c = check(i, true, SQLITE_FLOAT, SQLITE_INTEGER); !c)
    return std::unexpected(std::move(c.error()));
  if (is_null(i)) return std::optional<double>();
  return std::optional<double>(sqlite3_column_double(stmt_, i));
}

Result<bool> Statement::get_bool(int i) const {
  if (auto c = check(i, false, SQLITE_INTEGER); !c) return std::unexpected(std::move(c.error()));
  return sqlite3_column_int64(stmt_, i) != 0;
}

Result<std::optional<bool>> Statement::get_opt_bool(int i) const {
  if (auto c = check(i, true, SQLITE_INTEGER); !c) return std::unexpected(std::move(c.error()));
  if (is_null(i)) return std::optional<bool>();
  return std::optional<bool>(sqlite3_column_int64(stmt_, i) != 0);
}

Result<std::string> Statement::get_text(int i) const {
  if (auto c = check(i, false, SQLITE_TEXT); !c) return std::unexpected(std::move(c.error()));
  return std::string(column_text(i));
}

Result<std::optional<std::string>> Statement::get_opt_text(int i) const {
  if (auto c = check(i, true, SQLITE_TEXT); !c) return std::unexpected(std::move(c.error()));
  if (is_null(i)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(column_text(i)));
}

Result<std::vector<uint8_t>> Statement::get_blob(int i) const {
  if (auto c = check(i, false, SQLITE_BLOB, SQLITE_TEXT); !c)
    return std::unexpected(std::move(c.error()));
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return std::vector<uint8_t>(p, p + n);
}

Result<int> Statement::index_of(std::string_view name) const {
  auto i = column_index(name);
  if (!i) return fail_text(fmt::format("Invalid column name: {}", name));
  return *i;
}

#define VELT_BY_NAME(T, fn)                               \
  Result<T> Statement::fn(std::string_view name) const {  \
    auto i = index_of(name);                              \
    if (!i) return std::unexpected(std::move(i.error())); \
    return fn(*i);                                        \
  }
VELT_BY_NAME(int64_t, get_i64)
VELT_BY_NAME(std::optional<int64_t>, get_opt_i64)
VELT_BY_NAME(bool, get_bool)
VELT_BY_NAME(std::string, get_text)
VELT_BY_NAME(std::optional<std::string>, get_opt_text)
#undef VELT_BY_NAME

int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }
double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string_view Statement::column_text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string_view(p, static_cast<size_t>(n)) : std::string_view();
}

}  // namespace db

#include "db/wal_batching.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "db/sqlite_setup.h"
#include "db/statement.h"

namespace db {
namespace {

constexpr const char* kVfsName = "velt-wal";
// A private file-control opcode, far from SQLite's own: "hand the log's gathered writes over".
constexpr int kFlushOp = 0x56574c46;
constexpr size_t kMaxGathered = size_t{256} << 10;
// The default VFS takes at most 128 KiB less one byte in one write call (SQLite itself never
// writes more at once); larger runs go in pieces of this size.
constexpr size_t kMaxWrite = size_t{124} << 10;
constexpr int kFrameHeaderBytes = 24;

sqlite3_vfs* g_base = nullptr;  // the default VFS, set once before registration

enum class Kind { kOther, kMain, kWal };

struct Gathered {
  std::vector<unsigned char> bytes;
  sqlite3_int64 offset = 0;    // where bytes[0] goes in the file
  bool commit_header = false;  // the last write was a commit frame's header
};

struct File {
  sqlite3_file base;   // our methods
  sqlite3_file* real;  // the default VFS's file, in the same allocation right after this one
  Kind kind;
  File* wal;                // kMain: its open log
  File* main;               // kWal: its database file
  Gathered* gathered;       // kWal
  sqlite3_int64 last_read;  // kWal: offset of the last read, -1 after any write
};

constexpr size_t kRealOffset = (sizeof(File) + 15) & ~size_t{15};

const sqlite3_io_methods* real_methods(File* f) { return f->real->pMethods; }

// Hands the gathered bytes to the file. `keep_on_failure` for callers that cannot tell SQLite
// about the failure: the bytes then stay for the next attempt.
int hand_over(File* w, bool keep_on_failure = false) {
  Gathered& g = *w->gathered;
  g.commit_header = false;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < g.bytes.size() && rc == SQLITE_OK;) {
    const size_t n = std::min(kMaxWrite, g.bytes.size() - done);
    rc = real_methods(w)->xWrite(w->real, g.bytes.data() + done, static_cast<int>(n),
                                 g.offset + static_cast<sqlite3_int64>(done));
    done += n;
  }
  if (rc != SQLITE_OK && keep_on_failure) return rc;
  g.bytes.clear();
  return rc;
}

// Before a call on the database file through which the log could be looked at.
int hand_over_log_of(File* main, bool keep_on_failure = false) {
  if (main->kind != Kind::kMain || main->wal == nullptr) return SQLITE_OK;
  return hand_over(main->wal, keep_on_failure);
}

File* as_file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

// ---- io methods

int x_close(sqlite3_file* pf) {
  File* f = as_file(pf);
  int rc = SQLITE_OK;
  if (f->kind == Kind::kWal) {
    rc = hand_over(f);
    if (f->main != nullptr && f->main->wal == f) f->main->wal = nullptr;
    delete f->gathered;
    f->gathered = nullptr;
  } else if (f->kind == Kind::kMain && f->wal != nullptr) {
    rc = hand_over(f->wal);
    f->wal->main = nullptr;
    f->wal = nullptr;
  }
  const int closed = real_methods(f)->xClose(f->real);
  return rc != SQLITE_OK ? rc : closed;
}

int x_read(sqlite3_file* pf, void* buf, int n, sqlite3_int64 off) {
  File* f = as_file(pf);
  if (f->kind == Kind::kWal) {
    if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
    f->last_read = off;
  }
  return real_methods(f)->xRead(f->real, buf, n, off);
}

int x_write(sqlite3_file* pf, const void* buf, int n, sqlite3_int64 off) {
  File* f = as_file(pf);
  if (f->kind != Kind::kWal) return real_methods(f)->xWrite(f->real, buf, n, off);
  Gathered& g = *f->gathered;
  const bool rewrite = n == kFrameHeaderBytes && off == f->last_read;
  f->last_read = -1;
  if (!g.bytes.empty() &&
      (rewrite || off != g.offset + static_cast<sqlite3_int64>(g.bytes.size()))) {
    if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  }
  if (rewrite) return real_methods(f)->xWrite(f->real, buf, n, off);
  const bool follows_commit_header = g.commit_header;
  if (g.bytes.empty()) g.offset = off;
  const auto* p = static_cast<const unsigned char*>(buf);
  g.bytes.insert(g.bytes.end(), p, p + n);
  // A frame header's bytes 4-7 hold the database size in pages on a commit frame, 0 otherwise.
  g.commit_header = n == kFrameHeaderBytes && (p[4] | p[5] | p[6] | p[7]) != 0;
  if (follows_commit_header || g.bytes.size() >= kMaxGathered) return hand_over(f);
  return SQLITE_OK;
}

int x_truncate(sqlite3_file* pf, sqlite3_int64 size) {
  File* f = as_file(pf);
  if (f->kind == Kind::kWal) {
    if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f)->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* pf, int flags) {
  File* f = as_file(pf);
  if (f->kind == Kind::kWal) {
    if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f)->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* pf, sqlite3_int64* size) {
  File* f = as_file(pf);
  if (f->kind == Kind::kWal) {
    if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f)->xFileSize(f->real, size);
}

int log_of_or_self(File* f, bool keep_on_failure = false) {
  if (f->kind == Kind::kWal) return hand_over(f, keep_on_failure);
  return hand_over_log_of(f, keep_on_failure);
}

int x_lock(sqlite3_file* pf, int level) {
  File* f = as_file(pf);
  if (int rc = log_of_or_self(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xLock(f->real, level);
}

int x_unlock(sqlite3_file* pf, int level) {
  File* f = as_file(pf);
  // An unlock always happens; a failure to hand the bytes over is reported with it.
  const int handed = log_of_or_self(f);
  const int rc = real_methods(f)->xUnlock(f->real, level);
  return rc != SQLITE_OK ? rc : handed;
}

int x_check_reserved_lock(sqlite3_file* pf, int* out) {
  File* f = as_file(pf);
  return real_methods(f)->xCheckReservedLock(f->real, out);
}

int x_file_control(sqlite3_file* pf, int op, void* arg) {
  File* f = as_file(pf);
  if (op == kFlushOp) return log_of_or_self(f, /*keep_on_failure=*/true);
  if (f->kind == Kind::kWal) {
    if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f)->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* pf) {
  File* f = as_file(pf);
  return real_methods(f)->xSectorSize(f->real);
}

int x_device_characteristics(sqlite3_file* pf) {
  File* f = as_file(pf);
  return real_methods(f)->xDeviceCharacteristics(f->real);
}

int x_shm_map(sqlite3_file* pf, int region, int size, int extend, void volatile** out) {
  File* f = as_file(pf);
  if (int rc = hand_over_log_of(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xShmMap(f->real, region, size, extend, out);
}

int x_shm_lock(sqlite3_file* pf, int offset, int n, int flags) {
  File* f = as_file(pf);
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    const int handed = hand_over_log_of(f);
    const int rc = real_methods(f)->xShmLock(f->real, offset, n, flags);
    return rc != SQLITE_OK ? rc : handed;
  }
  if (int rc = hand_over_log_of(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xShmLock(f->real, offset, n, flags);
}

void x_shm_barrier(sqlite3_file* pf) {
  File* f = as_file(pf);
  // SQLite publishes a commit's new log size right after this barrier. The commit frame has
  // normally handed everything over already; should anything be left, it goes now, and a
  // failure (which cannot be reported here) leaves it gathered for the next, reported, attempt.
  (void)hand_over_log_of(f, /*keep_on_failure=*/true);
  real_methods(f)->xShmBarrier(f->real);
}

int x_shm_unmap(sqlite3_file* pf, int delete_flag) {
  File* f = as_file(pf);
  const int handed = hand_over_log_of(f);
  const int rc = real_methods(f)->xShmUnmap(f->real, delete_flag);
  return rc != SQLITE_OK ? rc : handed;
}

int x_fetch(sqlite3_file* pf, sqlite3_int64 off, int n, void** out) {
  File* f = as_file(pf);
  return real_methods(f)->xFetch(f->real, off, n, out);
}

int x_unfetch(sqlite3_file* pf, sqlite3_int64 off, void* p) {
  File* f = as_file(pf);
  return real_methods(f)->xUnfetch(f->real, off, p);
}

// One table per io-methods version, so SQLite sees the same abilities (shared memory, memory
// maps) as the default VFS's file offers.
sqlite3_io_methods make_methods(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = x_close;
  m.xRead = x_read;
  m.xWrite = x_write;
  m.xTruncate = x_truncate;
  m.xSync = x_sync;
  m.xFileSize = x_file_size;
  m.xLock = x_lock;
  m.xUnlock = x_unlock;
  m.xCheckReservedLock = x_check_reserved_lock;
  m.xFileControl = x_file_control;
  m.xSectorSize = x_sector_size;
  m.xDeviceCharacteristics = x_device_characteristics;
  if (version >= 2) {
    m.xShmMap = x_shm_map;
    m.xShmLock = x_shm_lock;
    m.xShmBarrier = x_shm_barrier;
    m.xShmUnmap = x_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = x_fetch;
    m.xUnfetch = x_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[] = {make_methods(1), make_methods(1), make_methods(2),
                                       make_methods(3)};

const sqlite3_io_methods* methods_like(const sqlite3_io_methods* real) {
  int v = real->iVersion;
  if (v < 1) v = 1;
  if (v > 3) v = 3;
  // A file whose version lacks a method the table would call is not given that version.
  if (v >= 2 && real->xShmMap == nullptr) v = 1;
  if (v >= 3 && real->xFetch == nullptr) v = 2;
  return &kMethods[v];
}

bool is_ours(const sqlite3_file* f) {
  for (const auto& m : kMethods) {
    if (f->pMethods == &m) return true;
  }
  return false;
}

// ---- the VFS

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* pf, int flags, int* out_flags) {
  File* f = as_file(pf);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(pf) + kRealOffset);
  f->real->pMethods = nullptr;
  f->kind = Kind::kOther;
  f->wal = nullptr;
  f->main = nullptr;
  f->gathered = nullptr;
  f->last_read = -1;
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  if (f->real->pMethods == nullptr) return SQLITE_CANTOPEN;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    f->kind = Kind::kMain;
  } else if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    sqlite3_file* db_file = sqlite3_database_file_object(name);
    if (db_file != nullptr && is_ours(db_file) && as_file(db_file)->kind == Kind::kMain &&
        as_file(db_file)->wal == nullptr) {
      f->gathered = new (std::nothrow) Gathered;
      if (f->gathered == nullptr) {
        f->real->pMethods->xClose(f->real);
        return SQLITE_NOMEM;
      }
      f->kind = Kind::kWal;
      f->main = as_file(db_file);
      f->main->wal = f;
    }
  }
  f->base.pMethods = methods_like(f->real->pMethods);
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_base->xDelete(g_base, name, sync_dir);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_base->xFullPathname(g_base, name, n, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void v_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*v_dl_sym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return g_base->xDlSym(g_base, h, sym);
}
void v_dl_close(sqlite3_vfs*, void* h) { g_base->xDlClose(g_base, h); }
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int v_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int v_get_last_error(sqlite3_vfs*, int n, char* out) {
  return g_base->xGetLastError != nullptr ? g_base->xGetLastError(g_base, n, out) : 0;
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64 != nullptr)
    return g_base->xCurrentTimeInt64(g_base, out);
  double d = 0;
  const int rc = g_base->xCurrentTime(g_base, &d);
  *out = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

sqlite3_vfs g_vfs{};

Result<const char*> register_once() {
  static std::once_flag once;
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    configure_sqlite();
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr) {
      rc = SQLITE_ERROR;
      return;
    }
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = kVfsName;
    g_vfs.xOpen = v_open;
    g_vfs.xDelete = v_delete;
    g_vfs.xAccess = v_access;
    g_vfs.xFullPathname = v_full_pathname;
    g_vfs.xDlOpen = v_dl_open;
    g_vfs.xDlError = v_dl_error;
    g_vfs.xDlSym = v_dl_sym;
    g_vfs.xDlClose = v_dl_close;
    g_vfs.xRandomness = v_randomness;
    g_vfs.xSleep = v_sleep;
    g_vfs.xCurrentTime = v_current_time;
    g_vfs.xGetLastError = v_get_last_error;
    g_vfs.xCurrentTimeInt64 = v_current_time_int64;
    rc = sqlite3_vfs_register(&g_vfs, /*makeDflt=*/0);
  });
  if (rc != SQLITE_OK) return fail(sqlite_error(nullptr, rc).context("register VFS"));
  return kVfsName;
}

}  // namespace

Result<std::filesystem::path> wal_batching_uri(const std::filesystem::path& file) {
  auto vfs = register_once();
  if (!vfs) return fail(std::move(vfs.error()));
  // In a URI '%', '?' and '#' are syntax; a path that starts with "//" would read as a host.
  const std::string& path = file.native();
  std::string uri = path.starts_with('/') ? "file://" : "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : path) {
    if (ch == '%' || ch == '?' || ch == '#' || ch < 0x20) {
      uri += '%';
      uri += kHex[ch >> 4];
      uri += kHex[ch & 15];
    } else {
      uri += static_cast<char>(ch);
    }
  }
  uri += "?vfs=";
  uri += *vfs;
  return std::filesystem::path(uri);
}

Status flush_wal_writes(Connection& conn) {
  if (!conn.is_open()) return fail_text("database connection is closed");
  const int rc = sqlite3_file_control(conn.handle(), "main", kFlushOp, nullptr);
  if (rc == SQLITE_OK || rc == SQLITE_NOTFOUND) return {};
  return fail(sqlite_error(nullptr, rc).context("write the database log"));
}

}  // namespace db

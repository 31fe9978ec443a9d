#include "db/change_stamp.h"

#include <atomic>
#include <cstring>

namespace db {

namespace {

// The WAL index is mapped in regions of 32 KiB; its header opens the first region as two
// copies of 48 bytes. A writer publishes the second copy, then the first.
constexpr int kIndexRegionBytes = 32768;
constexpr size_t kHeaderWords = 12;

bool asks_wal(Connection& conn) {
  auto st = conn.prepare("PRAGMA journal_mode");
  if (!st) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto mode = st->get_text(0);
  return mode && *mode == "wal";
}

// The first region of the connection's shared WAL index, or null. Asks the file for its
// existing mapping only (no new region is made).
const volatile uint32_t* index_region(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap)
    return nullptr;
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<const volatile uint32_t*>(region);
}

}  // namespace

std::optional<ChangeStamp> ChangeProbe::take(Connection& conn) {
  sqlite3* db = conn.handle();
  if (!db || conn.in_transaction()) return std::nullopt;
  if (checked_ != db) {
    wal_ = asks_wal(conn);
    checked_ = db;
  }
  if (!wal_) return std::nullopt;
  const volatile uint32_t* region = index_region(db);
  if (!region) return std::nullopt;
  ChangeStamp stamp;
  stamp.connection = db;
  stamp.own_changes = sqlite3_total_changes64(db);
  std::array<uint32_t, kHeaderWords> second{};
  for (size_t i = 0; i < kHeaderWords; ++i) stamp.index[i] = region[i];
  // The thread sanitizer cannot model a fence (it warns so); the writers it orders against are
  // other connections and processes behind SQLite's shared memory, which it cannot see anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
  std::atomic_thread_fence(std::memory_order_seq_cst);
#pragma GCC diagnostic pop
  for (size_t i = 0; i < kHeaderWords; ++i) second[i] = region[kHeaderWords + i];
  if (stamp.index != second) return std::nullopt;  // a writer is publishing
  // Byte 12 of the header is "isInit": an index not yet built by any connection proves nothing.
  unsigned char is_init = 0;
  std::memcpy(&is_init, reinterpret_cast<const unsigned char*>(stamp.index.data()) + 12, 1);
  if (is_init == 0) return std::nullopt;
  return stamp;
}

}  // namespace db

// Internal to the db module: the LRU cache of prepared statements behind `Connection`.
//
// Idle statements are kept most recently returned first, indexed by their SQL text. A
// checked-out statement is not in the cache; `give_back` resets it, clears its bindings and
// puts it in front, finalising the least recently used one when over capacity.
//
// Thread safety: none (the connection's).
#pragma once

#include <sqlite3.h>

#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace db {

class StatementCache {
 public:
  explicit StatementCache(size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // An idle statement for this SQL text, removed from the cache; null on a miss.
  sqlite3_stmt* take(std::string_view sql);
  // Records a freshly prepared statement as checked out under this SQL text.
  void check_out(sqlite3_stmt* stmt, std::string_view sql);
  void give_back(sqlite3_stmt* stmt);
  void set_capacity(size_t n);
  size_t capacity() const { return capacity_; }
  size_t size() const { return lru_.size(); }
  void clear();
  // Once closed, returned statements are finalised instead of cached.
  void close() {
    clear();
    closed_ = true;
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  void evict_to(size_t n);

  size_t capacity_;
  bool closed_ = false;
  std::list<Entry> lru_;  // front: most recently returned
  std::unordered_multimap<std::string, std::list<Entry>::iterator> index_;
  std::unordered_map<sqlite3_stmt*, std::string> checked_out_;
};

}  // namespace db

// Internal to the db module: the LRU cache of prepared statements behind `Connection`.
//
// Every statement the cache prepared has one entry for its whole life, idle or checked out, so
// taking and returning a statement moves the entry between two lists and allocates nothing.
// Idle entries are kept most recently returned first; `give_back` resets the statement, clears
// its bindings and puts it in front, finalising the least recently used idle one when over
// capacity. The capacity counts idle statements only.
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

  // An idle statement for this SQL text, now checked out; null on a miss.
  sqlite3_stmt* take(std::string_view sql);
  // Records a freshly prepared statement as checked out under this SQL text.
  void check_out(sqlite3_stmt* stmt, std::string_view sql);
  // Takes back a statement handed out by take() or check_out(); others are finalised.
  void give_back(sqlite3_stmt* stmt);
  void set_capacity(size_t n);
  size_t capacity() const { return capacity_; }
  size_t size() const { return idle_.size(); }
  // Finalises the idle statements; checked-out ones are still taken back later.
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
    bool idle;
  };
  using Entries = std::list<Entry>;
  // Forgets the entry (its statement is the caller's to finalise).
  void forget(Entries::iterator entry);
  void evict_to(size_t n);

  size_t capacity_;
  bool closed_ = false;
  Entries idle_;  // front: most recently returned
  Entries busy_;  // checked out
  // Both indexes cover every entry; the SQL keys view the entries' own text.
  std::unordered_multimap<std::string_view, Entries::iterator> by_sql_;
  std::unordered_map<sqlite3_stmt*, Entries::iterator> by_stmt_;
};

}  // namespace db

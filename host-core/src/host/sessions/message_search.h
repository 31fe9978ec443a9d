// Message search (`search.query`): the newest messages of any session whose index text contains
// the query.
//
// The query is trimmed; a blank one answers nothing without touching the database. The limit is
// clamped to 1..100. A query of more than two characters (Unicode scalar values) is one phrase of
// the trigram full-text table (its quotation marks doubled), with an FTS5 snippet of at most 16
// tokens; a shorter one scans the text column with LIKE (the query's "\", "%" and "_" escaped,
// in that order) and shows the first 160 characters. The query is always bound as data. Rows
// without index text (tool results, messages without text blocks) never match.
//
// Cost: a short query walks the messages newest first and stops at the limit; a longer one
// either collects the few matches of the trigram index or, when the index has many, walks the
// messages newest first testing each against it (db/messages.h), so a common text costs its page.
//
// Thread safety: reads only through the connection it is given, so it may run on a read-only
// connection of db/read_pool.h without the application state's lock; that connection is used
// by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"
#include "json/reader.h"

namespace sessions {

inline constexpr int64_t kMaxSearchHits = 100;

struct SearchHit {
  std::string session_id;     // "sessionId"
  std::string session_title;  // "sessionTitle"
  std::string message_id;     // "messageId"
  std::string role;
  std::string snippet;
  std::string created_at;  // "createdAt", RFC 3339 with milliseconds and Z

  bool operator==(const SearchHit&) const = default;
};

json::Value to_json(const SearchHit& hit);

// Newest first. Any row that cannot be read fails the whole search.
Result<std::vector<SearchHit>> search_messages(db::Connection& conn, std::string_view query,
                                               int64_t limit);

}  // namespace sessions

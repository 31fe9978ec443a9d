// Session search: finds sessions whose title, project name or project path contains a text, or
// whose user and assistant messages do, and shows the transcript around one message hit.
//
// Matching is case-insensitive substring matching by full Unicode lower-casing, done in SQL by
// `tarn_search_contains` (db/search_contains.h), which is registered once when the database
// opens. The FTS5 trigram index `messages_fts` is used only as a prefilter, and only for
// needles where it cannot lose a match: at least three characters, no U+0307, and no cased
// letter outside ASCII. The query text is always bound as data, never spliced into SQL.
//
// Cost: a page of `search` costs what finding that page costs, not the whole history. Sessions
// are walked newest first and the walk stops at the page plus one row; messages are counted and
// excerpted for the sessions shown only. Which sessions have a matching message is tested either
// session by session (while matches are common) or, for needles the trigram index may prefilter
// and that it finds in few rows, through the index once. A walk that has not found its page
// within a budget sized by the history (db::messages::count_upper_bound) gives way to the index
// or to one pass over every message. A needle that matches fewer than a page still looks at
// every message that could match.
//
// Locking: `search` reads through the connection it is given and nothing else, so it may run on
// a read-only connection of db/read_pool.h without the application state's lock (inside one read
// transaction, all its statements see one snapshot); the connection is used by one thread at a
// time. `context` reads transcripts and the layout cache and runs on the request task that holds
// the application state's lock. The text helpers are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "db/model.h"
#include "error.h"
#include "transcripts/session_summary.h"

namespace session_search {

struct MessageMatch {
  std::string message_id;  // "messageId"
  std::string role;        // "user" or "assistant"
  std::string created_at;  // "createdAt", RFC 3339 of the row's created_at
  std::string snippet;     // sentence excerpt around the match, at most 180 characters + "…"
};

struct SessionMatch {
  sessions::SessionSummary session;
  std::optional<std::string> project_name;  // "projectName"
  bool metadata_match = false;              // "metadataMatch"
  int64_t message_count = 0;                // "messageCount": matching user/assistant messages
  std::vector<MessageMatch> matches;        // the newest matching messages, at most 2
};

struct SearchPage {
  std::vector<SessionMatch> hits;
  std::optional<int64_t> next_offset;  // "nextOffset", null when there is no further page
};

struct ContextMessage {
  std::string id;
  std::string role;
  std::string created_at;                // as stored in the transcript
  std::optional<std::string> tool_name;  // "toolName", left out when absent
  std::string content;                   // excerpt of the index text, at most 65536 chars + "…"
  // A stand-in, answered with "status": "unreadable": a damaged message line in its place (its
  // role and createdAt as far as they can be read, the index's text as content), a lost message's
  // stand-in written back from the index, or, for a session whose transcript file is missing,
  // each message as the index holds it.
  bool unreadable = false;
};

struct SearchContext {
  std::vector<ContextMessage> messages;          // transcript order
  bool has_more_before = false;                  // "hasMoreBefore"
  bool has_more_after = false;                   // "hasMoreAfter"
  std::optional<std::string> previous_match_id;  // "previousMatchId"
  std::optional<std::string> next_match_id;      // "nextMatchId"
};

enum class Direction { kBefore, kAfter, kAround };

// "before", "after" or "around" (exact); none for anything else.
std::optional<Direction> parse_direction(std::string_view word);

// Registers `tarn_search_contains` on the connection unless it has it already. The database
// does this when it opens; search and context rely on it and never register it themselves.
Status register_contains(db::Connection& conn);

// One page of session hits, newest session first (ties by id). Offset below 0 counts as 0; the
// limit is clamped to 1..500. A blank query answers an empty page without touching the database.
// `allow_prefilter` false keeps the trigram index out (for tests and benchmarks that compare the
// two paths); the answer is the same either way.
Result<SearchPage> search(db::Connection& conn, std::string_view query, int64_t offset,
                          int64_t limit, bool allow_prefilter = true);
// The same on the database's own connection (under the application state's lock).
Result<SearchPage> search(db::model::Database& db, std::string_view query, int64_t offset,
                          int64_t limit, bool allow_prefilter = true);

// A window of the session's transcript around, before or after the message, with the nearest
// earlier and later matching messages. None when no live session has a message row with that
// id, or the transcript has no line for it.
Result<std::optional<SearchContext>> context(db::model::Database& db, std::string_view session_id,
                                             std::string_view message_id, std::string_view query,
                                             Direction direction);

// Character indices [start, end) into `text` of the first case-insensitive match of the
// trimmed needle; none for a blank needle or no match.
std::optional<std::pair<size_t, size_t>> match_range(std::string_view text,
                                                     std::string_view needle);

// At most `max` characters around the first match (a third of them before it), with "…" on
// the sides that were cut; the start of the text when there is no match.
std::string excerpt(std::string_view text, std::string_view needle, size_t max);

// The sentence that holds the first match, trimmed; `excerpt` of it when it is longer than
// `max` characters, and `excerpt` of the text when there is no match.
std::string sentence_excerpt(std::string_view text, std::string_view needle, size_t max);

// Whether the trigram index may prefilter for this (trimmed) needle without losing matches.
bool can_prefilter(std::string_view needle);

// JSON results (generic values: keys come out in ascending order when written).
nlohmann::json to_json(const SearchPage& page);
nlohmann::json to_json(const SearchContext& ctx);

}  // namespace session_search

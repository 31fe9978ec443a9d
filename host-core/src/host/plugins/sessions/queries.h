// Plug-in session queries, rename and delete: a plug-in sees and manages the sessions it
// imported (import.h), and only those. A session belongs to a plug-in when an origin row names
// both. A session that is missing, not the plug-in's, or (except for `delete`) in the trash is
// reported alike: "NOT_FOUND: session not found".
//
// Every operation first checks the whole params (input.h validate_payload). `sessionId` is a
// required text of at most 128 characters, trimmed.
//
//   list           limit (1..200, default 50), cursor, source (1..128 after trimming),
//                  updatedAfter (strict RFC 3339 when a string; other types ignored).
//                  {"items": [...], "nextCursor": offset + limit, only on a full page}.
//                  Newest updated_at first, ties by descending id.
//   get            the session detail (history = the origin record stored at import).
//   list_messages  limit (1..500, default 100), contentLimit (1..512000, default 64000,
//                  characters of content kept), order ("asc" default, "desc" = newest
//                  first), cursor. {"items": [...], "nextCursor" only when more follow}.
//   rename         title (1..200 after trimming); updated_at and the transcript stay.
//                  {"updated": true}
//   delete         mode "trash" (default; moves deleted_at to now, also when trashed) or
//                  "purge" (row deleted with its dependent rows by the schema's cascades, then
//                  the cached layout dropped and the transcript files removed). {"deleted": true}
//
// Cursors are the decimal text of a row offset, one leading "+" allowed ("cursor must be a
// string", "cursor is invalid"). limit and contentLimit must be non-negative JSON integers
// ("limit must be a number"; null, negative and fractional values included), then in range
// (LIMIT_EXCEEDED "limit must be 1..200" / "1..500", "contentLimit must be 1..512000").
//
// Thread safety: runs on the database's one connection while the caller holds the application
// state lock; each statement runs on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"
#include "transcripts/records.h"

namespace plugin_sessions {

Result<json::Value> list(db::model::Database& db, std::string_view plugin_id,
                         const json::Value& params);
Result<json::Value> get(db::model::Database& db, std::string_view plugin_id,
                        const json::Value& params);
Result<json::Value> list_messages(db::model::Database& db, std::string_view plugin_id,
                                  const json::Value& params);
Result<json::Value> rename(db::model::Database& db, std::string_view plugin_id,
                           const json::Value& params);
// `delete` is a keyword in C++; the operation is the service's delete.
Result<json::Value> delete_session(db::model::Database& db, std::string_view plugin_id,
                                   const json::Value& params);

struct OwnedRow {
  std::string title;
  std::string source;
  std::string external_id;
  int64_t message_count = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> project_id;
  std::optional<std::string> origin_json;
};
// The plug-in's session when it is not in the trash, or none.
Result<std::optional<OwnedRow>> own_session_row(db::Connection& conn, std::string_view plugin_id,
                                                std::string_view session_id);

// Offset named by `cursor` (null pointer: absent, offset 0).
Result<uint64_t> cursor_offset(const json::Value* cursor);

// One item of list_messages: content cut to `content_limit` characters.
json::Value plugin_message(transcripts::MessageRecord record, uint64_t content_limit);

}  // namespace plugin_sessions

// Plug-in session import: a plug-in brings chat sessions from an outside source into the host
// as ordinary sessions (row, transcript, message index), remembered in session_import_origins
// under (plug-in id, trimmed source, trimmed external id). That key makes imports idempotent:
// while its origin row exists (the session may be in the trash) the same key answers skipped
// with the recorded session id; a purge frees it. The origin row is also what lets a plug-in
// reach only its own sessions (queries.h).
//
// `import` params: `source` (required, trimmed, at most 128 characters), `sourceLabel`
// (optional, at most 200, stored unchanged) and the session keys at the top level (input.h).
// Answer {"imported", "sessionId", "skipped"}.
//
// `import_batch` params: `source`, `sourceLabel`, `sessions` (array of at most 100 session
// objects) and `mode` ("skip", the default, or "fail"; a value that is not a string is "skip").
// Answer {"failed", "imported", "results", "skipped"}, one result per element in input order:
// {"externalId", "sessionId", "status": "imported"|"skipped"} or {"errorCode", "errorMessage",
// "externalId", "sessionId": null, "status": "failed"}. The externalId of a result is the value
// as sent (empty when not a string), except in a fully written "fail" batch (trimmed).
//   skip: each element on its own; earlier ones stay written when a later one fails.
//   fail: all or nothing. Any element failing validation, repeating an external id of the
//         batch ("CONFLICT: duplicate externalId in batch") or already imported ("CONFLICT:
//         externalId already exists") makes every element failed with nothing written: an
//         element carries the last failure recorded under its externalId as sent, every other
//         element the batch's first failure. A write failure is a call error, and every file
//         written for the batch is removed again.
//
// Writing order: the transcript first (cached layout dropped), then one deferred transaction
// (session row, index rows, origin row). A failed transaction removes the transcript files; a
// failure saying "UNIQUE constraint failed" looks the origin up again and answers skipped when
// another import of the key won.
//
// Thread safety: runs on the database's one connection while the caller holds the application
// state lock, which also keeps two imports of one key apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"

namespace plugin_sessions {

Result<json::Value> import(db::model::Database& db, std::string_view plugin_id,
                           const json::Value& params);
// What a failed entry of a batch shows as its errorCode and errorMessage.
struct FailureWords {
  std::string code;
  std::string message;
};
// Names the failure of one entry. The host passes the rule of its error table
// (rpc::batch_failure_words), which this layer cannot include.
using NameFailure = FailureWords (*)(const Error& error);

Result<json::Value> import_batch(db::model::Database& db, std::string_view plugin_id,
                                 const json::Value& params, NameFailure name_failure);

// The session recorded for the key, or none.
Result<std::optional<std::string>> find_origin(db::Connection& conn, std::string_view plugin_id,
                                               std::string_view source_id,
                                               std::string_view external_id);

// A failed batch entry with the words its failure was given.
json::Value failure_result(std::string_view external_id, const FailureWords& failure);

}  // namespace plugin_sessions

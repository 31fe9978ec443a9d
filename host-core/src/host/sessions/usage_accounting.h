// Usage accounting of a turn: the usage document in `turns.usage_json` and the token columns.
//
// The desktop reports each model call of a turn (an operation, named by `operationId`) with its
// token counts and cost, possibly several times, and the whole turn again at its end. The stored
// document is the merge of everything reported: each operation counted once with its largest and
// most trustworthy figures, the turn's totals, and a cost whose `costStatus` says how far it can
// be trusted ("reported", "estimated" or "unknown").
//
// Documents are stored as compact JSON with the keys of every object in ascending byte order.
// Failures are plain texts without a code word.
//
// Thread safety: none of its own; callers hold the application state lock.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace sessions::usage {

// The operations of a document: the elements of a non-empty `operations` array; else, when the
// document has a text `operationId`, a copy of the document without `operations` and
// `aggregation`; else none.
std::optional<std::vector<nlohmann::json>> operations(const nlohmann::json& doc);

// True when the operation's `costStatus` is not "unknown" and its `cost` object holds the five
// members input, output, cacheRead, cacheWrite and total as finite, non-negative numbers.
bool known_cost(const nlohmann::json& op);

// A token count: a non-negative integer that fits a signed 64-bit value; anything else is 0.
int64_t token_count(const nlohmann::json& doc, std::string_view key);

// The stored text of a document (none before the first report) as a value. A text that is not
// JSON fails with "parse error: " and the JSON reader's description, which never quotes the text.
Result<std::optional<nlohmann::json>> read_stored_usage(const std::optional<std::string>& text);

// The stored document (none before the first report) merged with an incoming one.
nlohmann::json merge_usage(const std::optional<nlohmann::json>& stored,
                           const nlohmann::json& incoming);

// Validates the report, merges it into the turn's stored document and writes the document and
// the turn's input and output token columns. False (nothing written) when the session has no
// turn with that id. Failures: "usage requires a physical operation identity",
// "usage operationId required", "invalid usage token count", read_stored_usage's failure for
// an unreadable stored document, storage errors.
Result<bool> record_usage(db::model::Database& db, std::string_view session_id,
                          std::string_view turn_id, const nlohmann::json& usage);

}  // namespace sessions::usage

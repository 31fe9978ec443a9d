// Plug-in usage turns: pages of completed turns with their token counts, for plug-ins that show
// usage over a time window (per turn, session or project). Pages run forward in time, oldest
// turn first, and only completed turns of sessions that are not deleted are listed.
//
// Parameters (members of `params`; absent or null takes the default; `params` that is not an
// object leaves every member at its default). An integer is a JSON number written without
// fraction or exponent (10.0 is not one). Checked in this order, the first failure answering
// "INVALID_PARAMS: " and its message:
//   toMs      integer 0..2^63-1, default now           "toMs must be a non-negative integer"
//   fromMs    integer 0..2^63-1, default toMs - 30 days "fromMs must be a non-negative integer"
//             (the default may be negative)             "toMs must be >= fromMs"
//             at most 365 days apart, both inclusive    "time window must span at most 365 days"
//   sessionId string, not blank, used untrimmed         "sessionId must be a string",
//                                                       "sessionId must be a non-empty string"
//   projectId signed 64-bit integer                     "projectId must be an integer"
//   limit     integer 1..500, default 200               "limit must be an integer between 1 and 500"
//   cursor    string; "" is none, else a page cursor    "cursor must be a string", "cursor is invalid"
//
// Page cursor: canonical standard Base64 of the UTF-8 text "v1:<endedAt>:<turnId>", naming the
// last turn of the previous page. The end time is a signed decimal (optional sign), the turn id
// is the rest after the second colon (it may hold colons, it must not be empty). A page holds
// the turns strictly after the cursor in (endedAt, turnId) order, so turns that end in the same
// millisecond are split between pages without loss or repetition.
//
// Answer: {"nextCursor": string or null, "turns": [turn...]}, each turn {"cacheReadTokens",
// "cacheWriteTokens", "endedAt", "inputTokens", "modelId", "outputTokens", "projectId",
// "providerId", "reasoningTokens", "sessionId", "sessionTitle" (null for an empty title),
// "startedAt", "turnId"}. The cache and reasoning counts come from the turn's usage JSON: the
// member when it is a signed 64-bit integer, else 0 (no JSON, not an object, no member, another
// kind of value).
//
// One statement per page reads at most limit + 1 rows; the extra row only tells whether there
// is a next page. A database failure answers SQLite's text. Nothing is written.
//
// Thread safety: runs on the database's one connection while the caller holds the application
// state's lock. The cursor helpers are pure.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "error.h"

namespace plugin_usage {

inline constexpr int64_t kDefaultWindowMs = 2'592'000'000;  // 30 days
inline constexpr int64_t kMaxWindowMs = 31'536'000'000;     // 365 days
inline constexpr int64_t kDefaultLimit = 200;
inline constexpr int64_t kMaxLimit = 500;

struct Cursor {
  int64_t ended_at = 0;
  std::string turn_id;

  bool operator==(const Cursor&) const = default;
};

// The error text "INVALID_PARAMS: <message>".
Error invalid(std::string_view message);

std::string encode_cursor(const Cursor& cursor);
// The cursor a text names, or none when it does not read as one (see above).
std::optional<Cursor> decode_cursor(std::string_view text);

Result<nlohmann::json> list_turns_page(db::Connection& conn, const nlohmann::json& params);

}  // namespace plugin_usage

// Token-usage history: completed turns summed into local calendar buckets.
//
// Every turn of every session (soft-deleted ones included) that completed inside the range is
// added to the bucket of its end time in the local time zone: a day ("%Y-%m-%d"), an ISO week
// ("%G-W%V") or a month ("%Y-%m"). Every bucket of the range is listed, empty ones included, and
// the totals of all turns read are added. The local zone is the process's `TZ` when it names a
// known zone, else the system's zone.
//
// Answer: {"bucket","items":[{"cacheReadTokens","cacheWriteTokens","date","inputTokens",
// "outputTokens","reasoningTokens","timestamp","totalTokens","turnCount"}...],"rangeEnd",
// "rangeStart","totals":{... without date and timestamp}}. `totalTokens` is input + output +
// cache read + cache write; reasoning tokens are not part of it.
//
// Thread safety: none of its own; callers hold the application state lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "db/model.h"
#include "error.h"

namespace sessions {

// `bucket` "week" or "month" selects that kind; any other text means "day". A start or end that
// is not positive or beyond the calendar counts as absent: the end becomes now, the start the
// end minus 371, 364 or 730 days. A start after the end swaps the two. Fails only on storage
// errors.
Result<nlohmann::json> get_token_usage_history(db::model::Database& db,
                                               std::optional<int64_t> start_ms,
                                               std::optional<int64_t> end_ms,
                                               std::string_view bucket);

}  // namespace sessions

// The SQL function `tarn_search_contains(text, needle)`: case-insensitive substring test by
// full Unicode lower-casing, used by session search.
//
//   text:   NULL counts as the empty text; TEXT is used; any other type fails the statement.
//   needle: must be TEXT; NULL or any other type fails the statement.
//   result: 1 when lower(text) contains lower(needle) (an empty needle is in every text),
//           else 0. Lower-casing is text::to_lower (whole-string mapping, final sigma rule).
//
// It is registered once per connection, when the database opens (db::model::Database::open)
// and when a read-only connection opens (db/read_pool.h):
// registering a function again would expire every cached statement and fails while another
// statement is running, so searches never register it themselves.
//
// Thread safety: the function keeps no state of its own (the lowered needle is cached per
// statement through SQLite's auxiliary data); registration follows the connection's rule.
#pragma once

#include <string_view>

#include "db/connection.h"
#include "error.h"

namespace db {

inline constexpr std::string_view kSearchContainsName = "tarn_search_contains";

// Registers the function (UTF-8, deterministic, innocuous) unless this connection has it.
Status register_search_contains(Connection& conn);

// The test itself, on already lowered operands: whether `lowered_needle` occurs in the
// lower-cased form of `text`. Exposed for tests.
bool search_contains(std::string_view text, std::string_view lowered_needle);

}  // namespace db

// Internal to database recovery (recovery.cpp, recovery_copy.cpp): what both files use.
//
// Thread safety: none needed (pure functions).
#pragma once

#include <string>
#include <string_view>

namespace db::recovery {

// A table or column name as an SQL identifier: in double quotes, a quote inside doubled. For
// names read from a database's own schema.
std::string sql_name(std::string_view name);

}  // namespace db::recovery

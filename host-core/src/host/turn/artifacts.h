// Turn artifacts: the files agent turns wrote, one entry per session and path, so the desktop
// can show what a session produced. The tool pipeline records each successful Write or Edit in
// the workspace (an absolute path); a plan proposal records its plan file (workspace-relative)
// inside its own transaction.
//
// Table `artifacts` (session_id, path) -> op ("write" or "edit"), turn_id (may be null),
// updated_at (milliseconds). Rows go with their session row (foreign key, cascade); a session
// that is only marked deleted keeps its entries, and they are still listed.
//
// Failures are SQLite's texts unchanged (a column of the wrong type included); the first row
// that cannot be read ends a listing with its error, so no partial list is returned.
//
// Thread safety: none of its own; both functions run on the database's one connection, which
// the caller reaches while holding the application state's lock. Neither opens a transaction
// (the caller may hold one).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace artifacts {

inline constexpr int64_t kMaxListed = 500;

struct Artifact {
  std::string session_id;                    // "sessionId"
  std::optional<std::string> session_title;  // "sessionTitle", the session's current title
  std::string path;
  std::string op;
  std::string updated_at{};  // "updatedAt", RFC 3339 UTC with milliseconds

  // A generic value: its keys come out in ascending order when written.
  nlohmann::json to_json() const;
};

// Makes or refreshes the session's entry for the path, stamped now. An existing entry takes the
// new op and time, and keeps its turn id when `turn_id` is none. Fails when the session row does
// not exist (foreign key) or on any other database error.
Status record_on(db::Connection& conn, std::string_view session_id, std::string_view path,
                 std::string_view op, const std::optional<std::string>& turn_id);

// Newest first (updated_at descending), of one session or of all; the limit is clamped to
// 1..500.
Result<std::vector<Artifact>> list(db::Connection& conn,
                                   const std::optional<std::string>& session_id, int64_t limit);

}  // namespace artifacts

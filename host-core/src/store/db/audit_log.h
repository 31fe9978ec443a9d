// The audit log: one `audit_log` row per event, its payload redacted (audit/redact.h) and capped
// before it is stored.
//
// Thread safety: uses the caller's connection, which callers hold through the application
// state's lock (or own alone during start-up).
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "error.h"

namespace audit {

// Redacts `payload`, caps it and inserts (now, kind, session id or NULL, payload text) into
// `audit_log` through the connection's statement cache. Fails only with the database error,
// in which case nothing is written.
Status append_to(db::Connection& conn, std::string_view kind,
                 const std::optional<std::string>& session_id, nlohmann::json payload);

}  // namespace audit

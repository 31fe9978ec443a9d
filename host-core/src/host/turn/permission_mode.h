// The permission mode a tool call works under.
//
// The session's own mode counts unless it is unset or "inherit"; then the application setting
// `defaultPermissionMode` (settings object "app") when it is "ask", "auto" or "accept-edits";
// else "ask". A tool call's `permissionScope`, when it is a valid mode other than "inherit",
// overrides the result either way: the desktop that sends it is trusted to narrow or widen one
// call. A stored mode outside the vocabulary is passed on as it is; the decision rules treat it
// like "ask".
//
// Thread safety: the pure function is safe anywhere; the database one runs under the state lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/model.h"
#include "error.h"

namespace permissions {

// `session_mode`: the stored permission mode (none when unset); `settings`: the stored settings
// object (none, or a non-object, when nothing usable is stored); `scope`: the call's override.
std::string effective_permission_mode(std::optional<std::string_view> session_mode,
                                      const std::optional<nlohmann::json>& settings,
                                      std::optional<std::string_view> scope = std::nullopt);

// The same, reading the session's row and, when the session inherits, the settings (a damaged
// settings value counts as none, so such a session works under "ask"); `settings`, when given, is
// the stored settings value the caller has read already (null when none is stored), used instead.
// None when the session does not exist; fails on a database failure.
Result<std::optional<std::string>> effective_permission_mode(
    db::model::Database& db, std::string_view session_id,
    std::optional<std::string_view> scope = std::nullopt,
    const nlohmann::json* settings = nullptr);

}  // namespace permissions

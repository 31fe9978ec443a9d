// The hop budget of collaboration: how many more messages a chain of sessions messaging each
// other may send before it must wait for the user. Each message stores its budget; a session
// whose running turns claimed no message starts a new chain, and one whose running turn claimed a
// message sends with that message's budget minus one, refused when that would be below one.
//
// Thread safety: read-only; runs under the application state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/model.h"
#include "error.h"

namespace session_collaboration {

inline constexpr int64_t kNewChainHops = 8;

// The budget to store in a message the session sends now. With `turn_id`, the sender is that turn,
// which must be a running turn of the session. Failures:
//   "PERMISSION_DENIED: sending turn is no longer active" (the given turn is not a running turn
//   of the session);
//   "LIMIT_EXCEEDED: autonomous communication limit reached; await user input" (nothing left);
//   storage errors.
Result<int64_t> remaining_hops(db::model::Database& db, std::string_view session_id,
                               std::optional<std::string_view> turn_id);

}  // namespace session_collaboration

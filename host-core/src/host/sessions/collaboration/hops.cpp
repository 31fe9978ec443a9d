#include "sessions/collaboration/hops.h"

#include "db/collaboration_messages.h"
#include "db/turns.h"

namespace session_collaboration {

Result<int64_t> remaining_hops(db::model::Database& db, std::string_view session_id,
                               std::optional<std::string_view> turn_id) {
  if (turn_id) {
    auto active = db::turns::running_in_session(db.conn, *turn_id, session_id);
    if (!active) return fail(std::move(active.error()));
    if (!*active) return fail("PERMISSION_DENIED", "sending turn is no longer active");
  }
  auto claimed = repository::claimed_hops(db, session_id, turn_id);
  if (!claimed) return fail(std::move(claimed.error()));
  if (!*claimed) return kNewChainHops;
  // h - 1 < 1, written so that the smallest integer cannot overflow.
  if (**claimed <= 1) {
    return fail("LIMIT_EXCEEDED", "autonomous communication limit reached; await user input");
  }
  return **claimed - 1;
}

}  // namespace session_collaboration

// Settlement of collaboration messages left in flight by a previous run of the host.
//
// `recover` runs once at start-up, inside `Database::open` right after boot maintenance: every
// collaboration message still `running`, and every `queued` one that no turn-queue entry refers
// to, becomes `interrupted` with the error "Execution interrupted by application restart".
// (Kept inline so that opening the database needs nothing beyond the storage library.)
//
// Thread safety: runs on the database's one connection before the handle is shared.
#pragma once

#include "db/model.h"
#include "error.h"
#include "timestamps.h"

namespace session_collaboration::settlement {

inline Status recover(db::model::Database& db) {
  auto n = db.conn.execute(
      "UPDATE session_collaboration_messages SET status='interrupted', error='Execution "
      "interrupted by application restart', updated_at=?1 WHERE status='running' OR "
      "(status='queued' AND NOT EXISTS(SELECT 1 FROM turn_queue q WHERE "
      "q.session_message_id=session_collaboration_messages.id))",
      db::now_ms());
  if (!n) return fail(std::move(n.error()));
  return {};
}

}  // namespace session_collaboration::settlement

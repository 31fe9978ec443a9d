// Replacing a session's whole message list: the transcript is written anew and the message index
// rebuilt from it.
//
// `rewrite_transcript_body` is the one writer shared by revision activation, replacement,
// truncation and the review status update. It refuses a list the index could not hold before
// anything is written: a message id that appears twice ("duplicate message id: <id>") or one
// that another session's index holds ("message id belongs to another session: <id>"). Then it
// keeps only the compactions that still fit the new list (the through message present, the
// first kept message not after it), drops the cached layout, writes the transcript through a
// temporary file, and in one transaction rebuilds the index: rows numbered from seq 0 in list
// order, each keeping the turn its id had (else the extra map's), last_seq = the number of
// messages. When that transaction fails the earlier transcript is put back (its content, read
// before the write, replaces the new file; a transcript that did not exist is removed), so a
// failed rewrite leaves both as they were; a failure to put it back is logged, and index repair
// then reconciles the new transcript with the old index.
//
// `rewrite_transcript` first archives the live branches of revision roots the new list drops
// (those archives stay even when the replacement is then refused), then checks collaboration
// provenance (collaboration/provenance.h), then writes.
//
// Failures: the two refusals above, "session not found: <id>", the provenance refusals, storage
// and transcript errors.
//
// Thread safety: runs under the application state lock on the one connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "sessions/records.h"

namespace sessions {

struct ActiveMark {
  std::string root_user_id;
  int64_t revision_index = 0;
};

Status rewrite_transcript_body(db::model::Database& db, std::string_view session_id,
                               std::string_view session_created_at,
                               const std::vector<UiMessage>& messages,
                               const std::map<std::string, std::string>& extra_turns,
                               const std::optional<ActiveMark>& mark_active);

// Replaces the session's message list. `keep_roots`: roots whose live branches are left alone.
Status rewrite_transcript(db::model::Database& db, std::string_view session_id,
                          const std::vector<UiMessage>& messages,
                          const std::vector<std::string>& keep_roots);

// Sets `status` in toolResult.details.review of the first tool message with this id whose
// review has this snapshotId, and replaces the transcript with the changed list. False (nothing
// written) when no message matches or the session is missing.
Result<bool> update_tool_review_state(db::model::Database& db, std::string_view session_id,
                                      std::string_view message_id, std::string_view snapshot_id,
                                      std::string_view status);

}  // namespace sessions

// Appending messages and compactions to a session, safely repeatable.
//
// The desktop streams a conversation in one message at a time and replays its outbox after a
// restart or a lost answer, so one message can arrive twice, after its session row was lost,
// with a turn id that no longer exists, or after a partly written earlier attempt. For each
// arriving message `append_message` decides whether it is new, a repetition (accepted and
// ignored), the final form of a streamed placeholder or of a reply that start-up settled
// (settle.h; the transcript line and the index row are replaced), or a message whose id another
// session's index already holds (stored as "<session>:<id>", and replaced under that id as
// above); and it keeps the session's in-flight checkpoint in step with what it stored.
//
// Order of work: model-system check, provenance (collaboration/provenance.h), session row
// (restored from the transcript, else recreated as "Recovered session" so an outbox can always
// drain), turn reference (dropped with a warning when it names no turn of this session),
// repetition and collision checks, the store, then checkpoint upkeep. Work done before a failure
// stays (a transcript line without its index row is reconciled by the index repair).
//
// Thread safety: runs under the application state lock held by the request, so appends to one
// session never interleave. A checkpoint written here is owed to the request's durable commit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"
#include "sessions/records.h"
#include "transcripts/records.h"

namespace sessions {

// Failures: "Invalid model system record", the provenance refusals, storage and transcript
// errors. A repeated message is no failure.
Status append_message(db::model::Database& db, std::string_view session_id, UiMessage message,
                      const std::optional<std::string>& turn_id);

// Appends a compaction line (header first for a new transcript); compactions are not indexed.
// Failures: "invalid compaction record" (blank id, summary or throughMessageId, or a negative
// tokensBefore), "session not found: <id>" (no restore is attempted), transcript errors.
Status append_compaction(db::model::Database& db, std::string_view session_id,
                         const transcripts::CompactionRecord& record);

}  // namespace sessions

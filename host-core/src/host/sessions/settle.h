// Settling assistant replies that a stopped host left streaming.
//
// A reply is stored first as a streaming placeholder (transcript line, then index row, then its
// in-flight checkpoint) and later replaced by its final form. A host killed between those steps
// leaves the placeholder without the checkpoint that recovery (inflight.h) turns into a final
// message, and the desktop's replay of the placeholder is a repetition that changes nothing, so
// the reply would stream for good. Start-up therefore settles every such placeholder the way
// recovery settles a checkpointed one: its newest transcript line gets meta.status "aborted", the
// reply becomes final, and its index row's streaming flag is cleared.
//
// A reply that start-up settled, from its checkpoint or from its placeholder, is marked in its
// meta with "recoveredAtStartup": true. The desktop never sends that key (its messages are
// converted field by field), and it is not shown. The desktop's outbox may still hold the real
// final reply: a final reply that arrives for a marked message replaces it as it replaces a
// placeholder (append.h), while any other final reply over a final message stays a repetition.
//
// Thread safety: runs on the database's one connection while the caller holds the application
// state's lock, or at start-up before requests are served (settle_streaming_replies only then:
// it assumes that no turn of the session is running).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"
#include "transcripts/records.h"

namespace sessions {

inline constexpr std::string_view kRecoveredAtStartupKey = "recoveredAtStartup";

// Sets meta.status to `status` (a meta that is no object starts as an empty one) and, when
// `at_startup`, marks the record as settled by start-up.
void mark_recovered(transcripts::MessageRecord& record, std::string_view status, bool at_startup);

// Whether the record carries start-up's mark.
bool recovered_at_startup(const transcripts::MessageRecord& record);

// Whether a final reply with this id replaces what the session holds: true when the session's
// row is a streaming assistant placeholder, or when the newest transcript line of the message
// carries start-up's mark.
Result<bool> reply_replaceable(db::model::Database& db, std::string_view session_id,
                               std::string_view message_id);

// Makes an indexed message final in this form: its transcript line(s) become `record` (appended
// when the transcript holds no line of it, with a header from `session_created_at` for a new
// file), then the row takes the index text and error flag with streaming 0. The transcript change
// stays when the row update fails.
Status finalize_indexed_reply(db::model::Database& db, std::string_view session_id,
                              std::string_view session_created_at,
                              const transcripts::MessageRecord& record,
                              const std::optional<std::string>& index_text);

// Settles the session's replies left streaming, skipping `keep` (the message of a checkpoint
// that recovery left in place). A reply counts as left streaming when its row's flag is set (or
// NULL while the newest transcript line streams), or when the transcript's last message line
// streams (or carries start-up's mark) and no row of the session has its id: a host killed
// between that line and its row. Returns how many replies were settled. A row whose flag is
// set while the newest line is already final only gets the line's text and flag; a NULL flag
// whose line is final becomes 0; a flagged row without any line only loses the flag.
Result<size_t> settle_streaming_replies(db::model::Database& db, std::string_view session_id,
                                        const std::optional<std::string>& keep);

}  // namespace sessions

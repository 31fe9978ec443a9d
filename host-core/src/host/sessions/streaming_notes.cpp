#include "sessions/streaming_notes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sessions/session_change.h"
#include "sessions/recovery.h"
#include "transcripts/files.h"
#include "transcripts/session_layout.h"

namespace sessions {

Status note_streaming_session(db::model::Database& db, std::string_view session_id) {
  // Most streaming replies go to a session noted already: a read, then no write.
  return note_session_synced(db, kStreamingNotesNs, session_id);
}

Status note_if_streaming(db::model::Database& db, std::string_view session_id,
                         const transcripts::MessageRecord& record) {
  if (!streams_in_transcript(record)) return {};
  return note_streaming_session(db, session_id);
}

Status note_if_streaming(db::model::Database& db, std::string_view session_id,
                         const std::vector<transcripts::MessageRecord>& records) {
  if (std::none_of(records.begin(), records.end(), streams_in_transcript)) return {};
  return note_streaming_session(db, session_id);
}

Status note_if_streaming(db::model::Database& db, std::string_view session_id,
                         const std::vector<UiMessage>& messages) {
  if (std::none_of(messages.begin(), messages.end(), [](const UiMessage& m) {
        return m.role == "assistant" && m.status == "streaming";
      })) {
    return {};
  }
  return note_streaming_session(db, session_id);
}

Status write_whole_transcript(db::model::Database& db, std::string_view session_id,
                              std::string_view created_at,
                              const std::vector<transcripts::MessageRecord>& records,
                              const std::vector<transcripts::CompactionRecord>& compactions,
                              const transcripts::DamagedLines* damaged) {
  TRY(note_if_streaming(db, session_id, records));
  invalidate_transcript_layout(session_id);
  return transcripts::write_transcript_with_compactions(db.root, session_id, created_at, records,
                                                        compactions, damaged);
}

Result<std::vector<std::string>> noted_streaming_sessions(db::model::Database& db) {
  return db.kv_keys(kStreamingNotesNs);
}

Status clear_streaming_note(db::model::Database& db, std::string_view session_id) {
  return db.kv_delete(kStreamingNotesNs, session_id);
}

}  // namespace sessions

#include "sessions/append.h"

#include <spdlog/spdlog.h>

#include "db/messages.h"
#include "db/turns.h"
#include "sessions/collaboration/provenance.h"
#include "sessions/convert.h"
#include "sessions/message_index.h"
#include "sessions/model_system.h"
#include "sessions/recovery.h"
#include "sessions/rows.h"
#include "sessions/settle.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/lookups.h"
#include "transcripts/side_files.h"

namespace sessions {
namespace {

// The session's creation time, restoring or recreating a missing row first.
Result<std::string> created_at_or_recover(db::model::Database& db, std::string_view session_id) {
  auto created = session_created_at(db, session_id);
  if (created || created.error().code != "SESSION_NOT_FOUND") return created;
  auto restored = restore_orphaned_session(db, session_id);
  if (!restored) return fail(std::move(restored.error()));
  if (!*restored) {
    const int64_t now = db::now_ms();
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    if (auto s =
            insert_recovered_session_row(db.conn, session_id, kRecoveredSessionTitle, 0, now, now);
        !s) {
      return fail(std::move(s.error()));
    }
    TRY(tx->commit());
    spdlog::warn("recreated missing session row so a persistence outbox can drain session_id={}",
                 session_id);
  }
  return session_created_at(db, session_id);
}

}  // namespace

Status append_message(db::model::Database& db, std::string_view session_id, UiMessage message,
                      const std::optional<std::string>& turn_id) {
  if (auto s = model_system::validate(message); !s) return s;
  auto prepared =
      session_collaboration::provenance::prepare_append(db, session_id, message, turn_id);
  if (!prepared) return fail(std::move(prepared.error()));
  message = std::move(*prepared);

  auto created_at = created_at_or_recover(db, session_id);
  if (!created_at) return fail(std::move(created_at.error()));

  auto converted = ui_to_record(message);
  transcripts::MessageRecord& record = converted.record;

  std::optional<std::string> kept_turn;
  bool dropped_turn = false;
  if (turn_id) {
    auto owner = db::turns::session_of(db.conn, *turn_id);
    if (!owner) return fail(std::move(owner.error()));
    if (*owner && **owner == session_id) {
      kept_turn = turn_id;
    } else {
      dropped_turn = true;
      spdlog::warn(
          "omitting invalid turn reference from transcript message session_id={} turn_id={} "
          "turn_session_id={}",
          session_id, *turn_id, *owner ? **owner : std::string("(missing)"));
    }
  }

  const bool assistant = message.role == "assistant";
  const bool streaming_reply = assistant && message.status == "streaming";
  const bool final_reply = assistant && !streaming_reply;

  // Message ids are unique across sessions, so one look-up answers both whether this session
  // holds the id and whether another one does.
  auto owner = message_owner(db, record.id);
  if (!owner) return fail(std::move(owner.error()));
  bool indexed_here = *owner && **owner == session_id;
  if (*owner && !indexed_here) {
    const std::string arrived = record.id;
    record.id = namespaced_message_id(session_id, arrived);
    auto again = message_indexed(db.conn, session_id, record.id);
    if (!again) return fail(std::move(again.error()));
    indexed_here = *again;
    if (!indexed_here) {
      auto in_transcript = transcripts::transcript_contains_id(db.root, session_id, arrived);
      if (!in_transcript) return fail(std::move(in_transcript.error()));
      if (*in_transcript) return {};
    }
  }
  if (indexed_here) {
    // Only a final reply may replace what the session holds: its streaming placeholder, or a
    // reply that start-up settled while the real final reply was still in the desktop's outbox.
    // Anything else that arrives again is a repetition.
    if (!final_reply) return {};
    auto replace = reply_replaceable(db, session_id, record.id);
    if (!replace) return fail(std::move(replace.error()));
    if (!*replace) return {};
    if (auto s = finalize_indexed_reply(db, session_id, *created_at, record, converted.index_text);
        !s) {
      return s;
    }
  } else {
    bool repaired = false;
    if (dropped_turn) {
      auto r = repair_unindexed_transcript_message(db, session_id, record);
      if (!r) return fail(std::move(r.error()));
      repaired = *r;
    }
    if (!repaired) {
      if (auto s =
              append_record(db, session_id, *created_at, record, converted.index_text, kept_turn);
          !s) {
        return s;
      }
    }
  }

  // Checkpoint upkeep, only once the message is stored.
  if (streaming_reply) {
    auto current = transcripts::read_inflight(db.root, session_id);
    if (!current) return fail(std::move(current.error()));
    if (!*current ||
        db::ts_to_ms((*current)->message.created_at) < db::ts_to_ms(record.created_at)) {
      transcripts::InflightRecord checkpoint{.schema = 1,
                                             .session_id = std::string(session_id),
                                             .turn_id = kept_turn,
                                             .saved_at = db::ms_to_ts(db::now_ms()),
                                             .message = record};
      if (auto s = transcripts::write_inflight(db.root, session_id, checkpoint); !s) return s;
    }
  } else if (final_reply) {
    auto current = transcripts::read_inflight(db.root, session_id);
    if (!current) return fail(std::move(current.error()));
    if (*current && (*current)->message.id == record.id) {
      if (auto s = transcripts::remove_inflight(db.root, session_id); !s) return s;
    }
  }
  return {};
}

Status append_compaction(db::model::Database& db, std::string_view session_id,
                         const transcripts::CompactionRecord& record) {
  auto blank = [](std::string_view s) { return text::trim(s).empty(); };
  if (blank(record.id) || blank(record.summary) || blank(record.through_message_id) ||
      record.tokens_before < 0) {
    return fail_text("invalid compaction record");
  }
  auto created_at = session_created_at(db, session_id);
  if (!created_at) return fail(std::move(created_at.error()));
  TRY(transcripts::append_compaction(db.root, session_id, *created_at, record));
  return {};
}

}  // namespace sessions

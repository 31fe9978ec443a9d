#include "sessions/settle.h"

#include <spdlog/spdlog.h>

#include <set>
#include <vector>

#include "db/messages.h"
#include "sessions/message_index.h"
#include "sessions/recovery.h"
#include "sessions/rows.h"
#include "transcripts/files.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"
#include "transcripts/session_summary.h"

namespace sessions {
namespace {

// The session's last message line, if it can be read.
Result<std::optional<transcripts::MessageRecord>> last_message_line(db::model::Database& db,
                                                                    std::string_view session_id) {
  auto layout = session_layout(db.root, session_id);
  if (!layout) return fail(std::move(layout.error()));
  if (layout->messages.empty()) return std::optional<transcripts::MessageRecord>();
  auto window = transcripts::read_transcript_window_with_layout(db.root, session_id, *layout,
                                                                layout->messages.size() - 1, 1);
  if (!window) return fail(std::move(window.error()));
  if (window->messages.empty()) return std::optional<transcripts::MessageRecord>();
  return std::optional<transcripts::MessageRecord>(std::move(window->messages.back()));
}

// Settles the reply whose transcript line was written by a host killed before its row: the
// settled form is appended with its row, as recovery stores a reply the index does not hold.
Result<bool> settle_unindexed_tail(db::model::Database& db, std::string_view session_id,
                                   std::string_view created_at, transcripts::MessageRecord record) {
  auto indexed = message_indexed(db.conn, session_id, record.id);
  if (!indexed) return fail(std::move(indexed.error()));
  if (*indexed) return false;
  auto owner = message_owner(db, record.id);
  if (!owner) return fail(std::move(owner.error()));
  if (*owner) {
    spdlog::warn(
        "leaving a streaming reply whose id another session holds session_id={} message_id={} "
        "owner={}",
        session_id, record.id, **owner);
    return false;
  }
  if (streams_in_transcript(record)) mark_recovered(record, "aborted", true);
  if (auto s = append_record(db, session_id, created_at, record, record_index_text(record),
                             std::nullopt);
      !s) {
    return fail(std::move(s.error()));
  }
  return true;
}

}  // namespace

void mark_recovered(transcripts::MessageRecord& record, std::string_view status, bool at_startup) {
  json::Value meta = record.meta && record.meta->is_object() ? *record.meta : json::Value::object();
  meta["status"] = std::string(status);
  if (at_startup) meta[std::string(kRecoveredAtStartupKey)] = true;
  record.meta = std::move(meta);
}

bool recovered_at_startup(const transcripts::MessageRecord& record) {
  if (!record.meta || !record.meta->is_object()) return false;
  auto it = record.meta->find(std::string(kRecoveredAtStartupKey));
  return it != record.meta->end() && it->is_boolean() && it->get<bool>();
}

Result<bool> reply_replaceable(db::model::Database& db, std::string_view session_id,
                               std::string_view message_id) {
  auto placeholder = streaming_assistant_indexed(db, session_id, message_id);
  if (!placeholder) return fail(std::move(placeholder.error()));
  if (*placeholder) return true;
  auto newest = newest_transcript_versions(db, session_id, {std::string(message_id)});
  if (!newest) return fail(std::move(newest.error()));
  auto it = newest->find(message_id);
  return it != newest->end() && recovered_at_startup(it->second);
}

Status finalize_indexed_reply(db::model::Database& db, std::string_view session_id,
                              std::string_view session_created_at,
                              const transcripts::MessageRecord& record,
                              const std::optional<std::string>& index_text) {
  auto held = transcripts::update_message(db.root, session_id, record);
  if (!held) return fail(std::move(held.error()));
  if (!*held) {
    if (auto s = transcripts::append_message(db.root, session_id, session_created_at, record); !s)
      return fail(std::move(s.error()));
  }
  return db::messages::finalize(db.conn, session_id, record.id, optional_view(index_text),
                                record.is_error);
}

Result<size_t> settle_streaming_replies(db::model::Database& db, std::string_view session_id,
                                        const std::optional<std::string>& keep) {
  auto created = session_created_at(db, session_id);
  if (!created) {
    // A transcript without a row (one the orphan sweep could not restore) has nothing indexed.
    if (created.error().code == "SESSION_NOT_FOUND") return size_t{0};
    return fail(std::move(created.error()));
  }
  auto tail = last_message_line(db, session_id);
  if (!tail) return fail(std::move(tail.error()));
  auto rows = db::messages::unsettled_assistant_rows(db.conn, session_id);
  if (!rows) return fail(std::move(rows.error()));
  std::set<std::string> wanted;
  for (const auto& row : *rows) {
    if (row.id != keep) wanted.insert(row.id);
  }
  auto newest = newest_transcript_versions(db, session_id, wanted);
  if (!newest) return fail(std::move(newest.error()));

  size_t settled = 0;
  for (const auto& row : *rows) {
    if (!wanted.contains(row.id)) continue;
    auto line = newest->find(row.id);
    if (line == newest->end()) {
      // No line to settle: the row only stops claiming a reply in progress.
      if (auto s = db::messages::clear_streaming(db.conn, session_id, row.id); !s)
        return fail(std::move(s.error()));
      continue;
    }
    transcripts::MessageRecord& record = line->second;
    if (streams_in_transcript(record)) {
      mark_recovered(record, "aborted", true);
      if (auto s =
              finalize_indexed_reply(db, session_id, *created, record, record_index_text(record));
          !s) {
        return fail(std::move(s.error()));
      }
      ++settled;
    } else if (row.streaming) {
      // The final reply reached the transcript but not the row.
      if (auto s = db::messages::finalize(db.conn, session_id, row.id,
                                          optional_view(record_index_text(record)),
                                          record.is_error);
          !s) {
        return fail(std::move(s.error()));
      }
      ++settled;
    } else if (auto s = db::messages::clear_streaming(db.conn, session_id, row.id); !s) {
      return fail(std::move(s.error()));
    }
  }

  if (*tail && (*tail)->id != keep &&
      (streams_in_transcript(**tail) || recovered_at_startup(**tail))) {
    auto done = settle_unindexed_tail(db, session_id, *created, std::move(**tail));
    if (!done) return fail(std::move(done.error()));
    if (*done) ++settled;
  }
  if (settled != 0) {
    spdlog::info("settled replies left streaming session_id={} count={}", session_id, settled);
  }
  return settled;
}

}  // namespace sessions

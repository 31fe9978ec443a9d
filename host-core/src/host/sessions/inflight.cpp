#include "sessions/inflight.h"

#include <spdlog/spdlog.h>

#include "db/messages.h"
#include "db/turns.h"
#include "platform/fd.h"
#include "sessions/convert.h"
#include "sessions/message_index.h"
#include "sessions/recovery.h"
#include "sessions/rows.h"
#include "sessions/settle.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/session_summary.h"
#include "transcripts/files.h"
#include "transcripts/side_files.h"

namespace sessions {

Result<bool> save_inflight_message(db::model::Database& db, std::string_view session_id,
                                   const std::optional<std::string>& turn_id,
                                   const UiMessage& message) {
  auto created = session_created_at(db, session_id);
  if (!created) return fail(std::move(created.error()));
  if (message.role != "assistant") {
    return fail_text("in-flight checkpoint must be an assistant message");
  }
  const bool blank_thinking = !message.thinking || text::trim(*message.thinking).empty();
  if (text::trim(message.content).empty() && blank_thinking) return false;

  auto indexed = message_indexed(db.conn, session_id, message.id);
  if (!indexed) return fail(std::move(indexed.error()));
  if (*indexed) {
    auto streaming = streaming_assistant_indexed(db, session_id, message.id);
    if (!streaming) return fail(std::move(streaming.error()));
    if (!*streaming) {
      if (auto s = transcripts::remove_inflight(db.root, session_id); !s)
        return fail(std::move(s.error()));
      return false;
    }
  }
  transcripts::InflightRecord checkpoint{.schema = 1,
                                         .session_id = std::string(session_id),
                                         .turn_id = turn_id,
                                         .saved_at = db::ms_to_ts(db::now_ms()),
                                         .message = ui_to_record(message).record};
  if (auto s = transcripts::write_inflight(db.root, session_id, checkpoint); !s)
    return fail(std::move(s.error()));
  return true;
}

namespace {

// Whether a session whose row could not be read is gone: its row is missing (not unreadable)
// and it has no transcript.
Result<bool> session_gone(db::model::Database& db, std::string_view session_id,
                          const Error& row_error) {
  if (row_error.code != "SESSION_NOT_FOUND") return false;
  auto path = transcripts::path_for(db.root, session_id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(platform::os_error(ec.value()).context("look for transcript " + path->string()));
  return !exists;
}

Result<std::optional<UiMessage>> recover_one(db::model::Database& db, std::string_view session_id,
                                             bool force, bool at_startup) {
  using None = std::optional<UiMessage>;
  auto read = transcripts::read_inflight(db.root, session_id);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return None();
  transcripts::InflightRecord checkpoint = std::move(**read);
  transcripts::MessageRecord& record = checkpoint.message;

  auto created = session_created_at(db, session_id);
  if (!created) {
    // The reply is dropped only with its session: no row and no transcript. A row that cannot
    // be read, or a transcript still waiting for its row, keeps the checkpoint for a later
    // recovery.
    auto gone = session_gone(db, session_id, created.error());
    if (!gone) return fail(std::move(gone.error()));
    if (!*gone) {
      // The cause's own text stays in the message; its causes and error numbers stay too.
      Error kept = std::move(created.error());
      kept.message = "checkpoint kept for a later recovery: " + kept.message;
      kept.code.clear();
      return fail(std::move(kept));
    }
    if (auto s = transcripts::remove_inflight(db.root, session_id); !s)
      return fail(std::move(s.error()));
    return None();
  }

  auto indexed = message_indexed(db.conn, session_id, record.id);
  if (!indexed) return fail(std::move(indexed.error()));
  auto in_transcript = streaming_assistant_in_transcript(db, session_id, record.id);
  if (!in_transcript) return fail(std::move(in_transcript.error()));
  if (*indexed) {
    bool still_streaming = *in_transcript;
    if (!still_streaming) {
      auto flagged = streaming_assistant_indexed(db, session_id, record.id);
      if (!flagged) return fail(std::move(flagged.error()));
      still_streaming = *flagged;
    }
    if (!still_streaming) {
      if (auto s = transcripts::remove_inflight(db.root, session_id); !s)
        return fail(std::move(s.error()));
      return None();
    }
    if (auto s = db::messages::set_streaming(db.conn, session_id, record.id); !s)
      return fail(std::move(s.error()));
  }

  std::optional<std::string> turn_status;
  if (checkpoint.turn_id) {
    auto status = db::turns::status_of(db.conn, *checkpoint.turn_id);
    if (!status) return fail(std::move(status.error()));
    turn_status = std::move(*status);
  }
  const bool completed = turn_status == "completed";
  if (completed && !force) return None();

  mark_recovered(record, completed ? "complete" : "aborted", at_startup);

  // The reply is stored first and the checkpoint removed only afterwards: a failed append keeps
  // the checkpoint for the next recovery.
  if (*indexed) {
    if (auto s =
            finalize_indexed_reply(db, session_id, *created, record, record_index_text(record));
        !s) {
      return fail(std::move(s.error()));
    }
  } else {
    // The index row may only name a turn of this session (the column references `turns`): a
    // checkpoint whose turn is gone, or belongs elsewhere, is stored without the link rather
    // than failing every recovery.
    std::optional<std::string> turn;
    if (checkpoint.turn_id) {
      auto owner = db::turns::session_of(db.conn, *checkpoint.turn_id);
      if (!owner) return fail(std::move(owner.error()));
      if (*owner && **owner == session_id) turn = checkpoint.turn_id;
    }
    if (auto s = append_record(db, session_id, *created, record, record_index_text(record),
                               turn);
        !s) {
      return fail(std::move(s.error()));
    }
  }
  if (auto s = transcripts::remove_inflight(db.root, session_id); !s)
    return fail(std::move(s.error()));
  return None(record_to_ui(std::move(record)));
}

std::vector<std::pair<std::string, UiMessage>> recover_all(db::model::Database& db,
                                                           const std::vector<std::string>& ids,
                                                           bool force, bool at_startup) {
  std::vector<std::pair<std::string, UiMessage>> out;
  for (const auto& id : ids) {
    auto recovered = recover_one(db, id, force, at_startup);
    if (!recovered) {
      spdlog::warn("in-flight reply recovery failed session_id={} error={}", id,
                   recovered.error().message);
      continue;
    }
    if (*recovered) out.emplace_back(id, std::move(**recovered));
  }
  return out;
}

}  // namespace

Result<std::optional<UiMessage>> recover_inflight_message(db::model::Database& db,
                                                          std::string_view session_id, bool force) {
  return recover_one(db, session_id, force, false);
}

Result<std::vector<std::pair<std::string, UiMessage>>> recover_inflight_messages(
    db::model::Database& db, bool force) {
  auto ids = transcripts::list_inflight_sessions(db.root);
  if (!ids) return fail(std::move(ids.error()));
  return recover_all(db, *ids, force, false);
}

std::vector<std::pair<std::string, UiMessage>> recover_inflight_messages_at_startup(
    db::model::Database& db, const std::vector<std::string>& session_ids) {
  return recover_all(db, session_ids, false, true);
}

}  // namespace sessions

#include "sessions/rewrite.h"

#include <spdlog/spdlog.h>

#include <unordered_map>
#include <unordered_set>

#include "db/messages.h"
#include "db/revisions.h"
#include "db/sessions.h"
#include "db/turns.h"
#include "sessions/collaboration/provenance.h"
#include "sessions/message_index.h"
#include "sessions/revisions.h"
#include "sessions/rows.h"
#include "sessions/streaming_notes.h"
#include "timestamps.h"
#include "transcripts/replace.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"

namespace sessions {
namespace {

}  // namespace

// The index holds every message id once across all sessions, so a list that repeats an id or
// takes one from another session could never be indexed. Refusing it before the transcript is
// written keeps the transcript and the index in step.
Status check_indexable(db::model::Database& db, std::string_view session_id,
                       const std::vector<transcripts::MessageRecord>& records) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(records.size());
  json::Value ids = json::Value::array();
  for (const auto& r : records) {
    if (!seen.insert(r.id).second) return fail_text("duplicate message id: " + r.id);
    ids.push_back(r.id);
  }
  if (records.empty()) return {};
  auto foreign = db::messages::held_elsewhere(db.conn, session_id, ids.dump());
  if (!foreign) return fail(std::move(foreign.error()));
  for (const auto& r : records) {
    if (foreign->contains(r.id)) {
      return fail_text("message id belongs to another session: " + r.id);
    }
  }
  return {};
}

namespace {

// The compactions that still describe the new list: the message they run through is present,
// and the first message they keep (when named) is not after it.
std::vector<transcripts::CompactionRecord> fitting_compactions(
    std::vector<transcripts::CompactionRecord> compactions,
    const std::vector<transcripts::MessageRecord>& records) {
  std::unordered_map<std::string_view, size_t> position;
  position.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) position.emplace(records[i].id, i);
  std::vector<transcripts::CompactionRecord> kept;
  for (auto& c : compactions) {
    auto through = position.find(c.through_message_id);
    if (through == position.end()) continue;
    if (c.first_kept_message_id) {
      auto first = position.find(*c.first_kept_message_id);
      if (first == position.end() || first->second > through->second) continue;
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

}  // namespace

Status rewrite_transcript_body(SessionChange& change, std::string_view session_id,
                               std::string_view session_created_at,
                               const RecordsAndTexts& converted,
                               const std::map<std::string, std::string>& extra_turns,
                               const std::optional<ActiveMark>& mark_active) {
  db::model::Database& db = change.db();
  auto compactions = transcripts::read_compactions(db.root, session_id);
  if (!compactions) return fail(std::move(compactions.error()));
  auto kept = fitting_compactions(std::move(*compactions), converted.records);

  auto written = transcripts::replace_transcript(db.root, session_id, session_created_at,
                                                 converted.records, kept);
  if (!written) return fail(std::move(written.error()));
  TRY(change.hold(std::move(*written)));

  auto turns = db::turns::index_turn_links(db.conn, session_id);
  if (!turns) return fail(std::move(turns.error()));
  for (const auto& [message, turn] : extra_turns) turns->emplace(message, turn);
  if (mark_active) {
    TRY(db::revisions::mark_only_active(db.conn, session_id, mark_active->root_user_id,
                                        mark_active->revision_index));
  }
  TRY(rebuild_session_index(db.conn, session_id, converted.records, converted.texts, *turns));
  auto set = db::sessions::set_last_seq(
      db.conn, session_id, static_cast<int64_t>(converted.records.size()), db::now_ms());
  if (!set) return fail(std::move(set.error()));
  return {};
}

Status rewrite_transcript(SessionChange& change, std::string_view session_id,
                          const std::vector<UiMessage>& messages,
                          const std::vector<std::string>& keep_roots) {
  db::model::Database& db = change.db();
  // Everything that can refuse the list runs before anything is written.
  auto created_at = session_created_at(db, session_id);
  if (!created_at) return fail(std::move(created_at.error()));
  TRY(session_collaboration::provenance::validate_replacement(db, session_id, messages));
  const auto converted = records_and_texts(messages);
  TRY(check_indexable(db, session_id, converted.records));

  auto dropped = dropped_revision_roots(db, session_id, messages, keep_roots);
  if (!dropped) return fail(std::move(dropped.error()));
  if (!dropped->empty()) {
    auto live = live_messages(db, session_id);
    if (!live) return fail(std::move(live.error()));
    if (*live) TRY(archive_dropped_live_branches(change, session_id, **live, messages, keep_roots));
  }
  return rewrite_transcript_body(change, session_id, *created_at, converted, {}, std::nullopt);
}

Status rewrite_transcript(db::model::Database& db, std::string_view session_id,
                          const std::vector<UiMessage>& messages,
                          const std::vector<std::string>& keep_roots) {
  TRY(note_if_streaming(db, session_id, messages));
  auto change = SessionChange::begin(db, session_id);
  if (!change) return fail(std::move(change.error()));
  TRY(rewrite_transcript(*change, session_id, messages, keep_roots));
  return change->commit();
}

Result<bool> update_tool_review_state(db::model::Database& db, std::string_view session_id,
                                      std::string_view message_id, std::string_view snapshot_id,
                                      std::string_view status) {
  auto live = live_messages(db, session_id);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return false;
  auto& messages = **live;
  for (auto& m : messages) {
    if (m.id != message_id || m.role != "tool" || !m.tool_result || !m.tool_result->is_object())
      continue;
    auto details = m.tool_result->find("details");
    if (details == m.tool_result->end() || !details->is_object()) continue;
    auto review = details->find("review");
    if (review == details->end() || !review->is_object()) continue;
    auto snapshot = review->find("snapshotId");
    if (snapshot == review->end() || !snapshot->is_string() ||
        snapshot->get_ref<const std::string&>() != snapshot_id) {
      continue;
    }
    (*review)["status"] = std::string(status);
    if (auto s = rewrite_transcript(db, session_id, messages, {}); !s)
      return fail(std::move(s.error()));
    return true;
  }
  return false;
}

}  // namespace sessions

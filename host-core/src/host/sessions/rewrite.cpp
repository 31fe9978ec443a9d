#include "sessions/rewrite.h"

#include <spdlog/spdlog.h>

#include <algorithm>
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
#include "sessions/transcript_follow.h"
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

bool is_unreadable_stand_in(const UiMessage& m) { return m.status == "unreadable"; }

bool is_index_stand_in(const transcripts::MessageRecord& r) {
  if (!r.meta || !r.meta->is_object()) return false;
  auto it = r.meta->find("status");
  return it != r.meta->end() && it->is_string() &&
         it->get_ref<const std::string&>() == "unreadable";
}

Status rewrite_transcript_body(SessionChange& change, std::string_view session_id,
                               std::string_view session_created_at,
                               const RecordsAndTexts& converted,
                               const std::map<std::string, std::string>& extra_turns,
                               const std::optional<ActiveMark>& mark_active,
                               const transcripts::DamagedLines* damaged, bool* kept_aside) {
  db::model::Database& db = change.db();
  auto compactions = transcripts::read_compactions(db.root, session_id);
  if (!compactions) return fail(std::move(compactions.error()));
  auto kept = fitting_compactions(std::move(*compactions), converted.records);

  auto written = transcripts::replace_transcript(db.root, session_id, session_created_at,
                                                 converted.records, kept, damaged);
  if (!written) return fail(std::move(written.error()));
  if (kept_aside) *kept_aside = written->keeps_earlier_aside();
  TRY(change.hold(std::move(*written)));

  // A damaged line written back is a message of the transcript, as every read shows. Its index
  // row, when the index has one, is the last readable copy of the message: it stays as it is (the
  // read shows its text in the line's stand-in); without one, nothing of it can be searched.
  const RecordsAndTexts* indexed = &converted;
  RecordsAndTexts readable;
  if (damaged && !damaged->empty()) {
    auto rows = db::messages::session_rows(db.conn, session_id);
    if (!rows) return fail(std::move(rows.error()));
    std::unordered_map<std::string_view, const db::messages::StoredRow*> row_of;
    for (const auto& r : *rows) row_of.emplace(r.id, &r);
    for (size_t i = 0; i < converted.records.size(); ++i) {
      if (damaged->contains(converted.records[i].id)) {
        auto row = row_of.find(converted.records[i].id);
        if (row == row_of.end()) continue;
        readable.records.push_back(stand_in_from_index(*row->second));
        readable.texts.push_back(row->second->text);
        continue;
      }
      readable.records.push_back(converted.records[i]);
      readable.texts.push_back(converted.texts[i]);
    }
    indexed = &readable;
  }

  auto turns = db::turns::index_turn_links(db.conn, session_id);
  if (!turns) return fail(std::move(turns.error()));
  for (const auto& [message, turn] : extra_turns) turns->emplace(message, turn);
  if (mark_active) {
    TRY(db::revisions::mark_only_active(db.conn, session_id, mark_active->root_user_id,
                                        mark_active->revision_index));
  }
  TRY(rebuild_session_index(db.conn, session_id, indexed->records, indexed->texts, *turns));
  auto set = db::sessions::set_last_seq(
      db.conn, session_id, static_cast<int64_t>(converted.records.size()), db::now_ms());
  if (!set) return fail(std::move(set.error()));
  return {};
}

namespace {

// The list split for a rewrite: `written` is what the new transcript holds (stand-ins only where
// their damaged line is carried), `readable` the same without any stand-in, `carried` those
// lines by id.
struct SplitList {
  std::vector<UiMessage> written;
  std::vector<UiMessage> readable;
  transcripts::DamagedLines carried;
  int64_t left_out = 0;
};

Result<SplitList> split_stand_ins(db::model::Database& db, std::string_view session_id,
                                  const std::vector<UiMessage>& messages) {
  SplitList out;
  auto lines = transcripts::read_damaged_message_lines(db.root, session_id);
  if (!lines) return fail(std::move(lines.error()));
  // A message the list holds readable is written as it is given; a stand-in of its id is not.
  std::unordered_set<std::string_view> readable_ids;
  for (const auto& m : messages) {
    if (!is_unreadable_stand_in(m)) readable_ids.insert(m.id);
  }
  std::optional<std::unordered_set<std::string>> copies;  // read when first needed
  for (const auto& m : messages) {
    if (!is_unreadable_stand_in(m)) {
      out.written.push_back(m);
      out.readable.push_back(m);
      continue;
    }
    auto line = lines->find(m.id);
    if (line == lines->end() && !readable_ids.contains(m.id)) {
      // The stand-in of a message its transcript lost, written back from the index: its line is
      // the last copy there is, and the list keeps it as it stands.
      if (!copies) {
        auto read = transcripts::read_transcript(db.root, session_id);
        if (!read) return fail(std::move(read.error()));
        copies.emplace();
        for (const auto& r : *read) {
          if (is_index_stand_in(r)) copies->insert(r.id);
        }
      }
      if (copies->contains(m.id)) {
        readable_ids.insert(m.id);
        out.written.push_back(m);
        out.readable.push_back(m);
        continue;
      }
    }
    if (line == lines->end() || out.carried.contains(m.id) || readable_ids.contains(m.id)) {
      ++out.left_out;
      continue;
    }
    out.carried.emplace(line->first, line->second);
    out.written.push_back(m);
  }
  return out;
}

}  // namespace

Status rewrite_transcript(SessionChange& change, std::string_view session_id,
                          const std::vector<UiMessage>& messages,
                          const std::vector<std::string>& keep_roots,
                          DamagedLinesOutcome* damaged) {
  db::model::Database& db = change.db();
  // Everything that can refuse the list runs before anything is written.
  auto created_at = session_created_at(db, session_id);
  if (!created_at) return fail(std::move(created_at.error()));
  std::optional<SplitList> split;
  if (std::any_of(messages.begin(), messages.end(), is_unreadable_stand_in)) {
    auto s = split_stand_ins(db, session_id, messages);
    if (!s) return fail(std::move(s.error()));
    split = std::move(*s);
  }
  const std::vector<UiMessage>& written = split ? split->written : messages;
  const std::vector<UiMessage>& readable = split ? split->readable : messages;
  TRY(session_collaboration::provenance::validate_replacement(db, session_id, readable));
  const auto converted = records_and_texts(written);
  TRY(check_indexable(db, session_id, records_and_texts(readable).records));

  auto dropped = dropped_revision_roots(db, session_id, readable, keep_roots);
  if (!dropped) return fail(std::move(dropped.error()));
  if (!dropped->empty()) {
    auto live = live_messages(db, session_id);
    if (!live) return fail(std::move(live.error()));
    if (*live) TRY(archive_dropped_live_branches(change, session_id, **live, readable, keep_roots));
  }
  bool kept_aside = false;
  TRY(rewrite_transcript_body(change, session_id, *created_at, converted, {}, std::nullopt,
                              split ? &split->carried : nullptr, &kept_aside));
  if (damaged) {
    damaged->kept_in_place = split ? static_cast<int64_t>(split->carried.size()) : 0;
    damaged->left_out = split ? split->left_out : 0;
    damaged->kept_aside = kept_aside;
  }
  return {};
}

Status rewrite_transcript(db::model::Database& db, std::string_view session_id,
                          const std::vector<UiMessage>& messages,
                          const std::vector<std::string>& keep_roots,
                          DamagedLinesOutcome* damaged) {
  TRY(note_if_streaming(db, session_id, messages));
  auto change = SessionChange::begin(db, session_id);
  if (!change) return fail(std::move(change.error()));
  TRY(rewrite_transcript(*change, session_id, messages, keep_roots, damaged));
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

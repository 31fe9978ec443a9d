#include "sessions/fork.h"

#include <algorithm>

#include "db/messages.h"
#include "db/sessions.h"
#include "sessions/convert.h"
#include "sessions/fork_files.h"
#include "sessions/message_index.h"
#include "sessions/read_window.h"
#include "sessions/streaming_notes.h"
#include "sessions/turns.h"
#include "text/chars.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"
#include "transcripts/session_summary.h"

namespace sessions {
namespace {

void map_member(json::Value& object, const char* key, const IdMap& map) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return;
  auto found = map.find(it->get_ref<const std::string&>());
  if (found != map.end()) *it = found->second;
}

// A reply the fork may stop at while the parent's turn still runs: a finished, successful
// assistant message.
bool settled_reply(const transcripts::MessageRecord& r) {
  if (r.role != "assistant" || r.is_error) return false;
  if (!r.meta || !r.meta->is_object()) return true;
  auto status = r.meta->find("status");
  if (status != r.meta->end() && status->is_string() &&
      status->get_ref<const std::string&>() != "complete") {
    return false;
  }
  auto error = r.meta->find("error");
  return error == r.meta->end() || error->is_null();
}

}  // namespace

void remap_value_strings(json::Value& value, const IdMap& map) {
  if (value.is_string()) {
    auto found = map.find(value.get_ref<const std::string&>());
    if (found != map.end()) value = found->second;
    return;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) remap_value_strings(item, map);
  }
}

ClonedRecords clone_records_for_fork(std::vector<transcripts::MessageRecord> records) {
  ClonedRecords out;
  out.records = dedupe_records(std::move(records));
  for (const auto& r : out.records) {
    if (!r.blocks.is_array()) continue;
    for (const auto& block : r.blocks) {
      if (!block.is_object()) continue;
      for (const char* key : {"callId", "toolCallId"}) {
        auto it = block.find(key);
        if (it == block.end() || !it->is_string()) continue;
        const auto& id = it->get_ref<const std::string&>();
        if (!out.tool_call_ids.contains(id)) out.tool_call_ids.emplace(id, text::new_uuid_v4());
      }
    }
  }
  for (const auto& r : out.records) out.message_ids.insert_or_assign(r.id, text::new_uuid_v4());

  for (auto& r : out.records) {
    r.id = out.message_ids.find(r.id)->second;
    if (r.meta && r.meta->is_object()) {
      auto& meta = *r.meta;
      auto system = meta.find("modelSystem");
      if (system != meta.end() && system->is_object()) {
        for (const char* key : {"beforeMessageId", "afterMessageId"}) {
          auto it = system->find(key);
          if (it == system->end()) continue;
          std::optional<std::string> mapped;
          if (it->is_string()) {
            auto found = out.message_ids.find(it->get_ref<const std::string&>());
            if (found != out.message_ids.end()) mapped = found->second;
          }
          if (mapped) {
            *it = *mapped;
          } else {
            system->erase(it);
          }
        }
      }
      // The child starts without revisions, so markers naming the parent's would mislead.
      meta.erase("revisionRootId");
      meta.erase("revisionCount");
      meta.erase("activeRevision");
      if (meta.empty()) r.meta.reset();
    }
    if (r.blocks.is_array()) {
      for (auto& block : r.blocks) {
        if (!block.is_object()) continue;
        map_member(block, "callId", out.tool_call_ids);
        map_member(block, "toolCallId", out.tool_call_ids);
        auto type = block.find("type");
        if (type == block.end() || *type != "tool_call") continue;
        // The review snapshot belongs to the parent; the child cannot roll it back.
        auto result = block.find("result");
        if (result == block.end() || !result->is_object()) continue;
        auto details = result->find("details");
        if (details == result->end() || !details->is_object()) continue;
        auto review = details->find("review");
        if (review != details->end() && review->is_object()) (*review)["reversible"] = false;
      }
    }
  }
  return out;
}

std::optional<transcripts::CompactionRecord> clone_compaction_for_fork(
    transcripts::CompactionRecord c, const IdMap& message_ids, const IdMap& tool_call_ids) {
  if (c.first_kept_message_id) {
    auto found = message_ids.find(*c.first_kept_message_id);
    if (found != message_ids.end()) {
      c.first_kept_message_id = found->second;
    } else {
      c.first_kept_message_id.reset();
    }
  }
  auto through = message_ids.find(c.through_message_id);
  if (through == message_ids.end()) return std::nullopt;
  c.through_message_id = through->second;
  c.id = text::new_uuid_v4();
  if (c.retained_tail) remap_value_strings(*c.retained_tail, tool_call_ids);
  return c;
}

Result<ForkOutcome> fork_session_through(
    db::model::Database& db, std::string_view parent_id, const std::optional<std::string>& title,
    const std::optional<std::string>& through_message_id, int64_t* unreadable_kept) {
  auto parent = get_session_with_options(db, parent_id, SessionReadOptions{});
  if (!parent) return fail(std::move(parent.error()));
  if (!*parent) return ForkOutcome(NotFound{});
  const SessionSummary& parent_summary = (*parent)->summary;
  auto running = session_has_running_turn(db, parent_id);
  if (!running) return fail(std::move(running.error()));
  std::optional<std::string> through;
  if (through_message_id && !text::trim(*through_message_id).empty()) {
    through = std::string(text::trim(*through_message_id));
  }
  if (*running && !through) return ForkOutcome(Busy{});

  // The parent's messages as its reads show them: a damaged message line is a message in its
  // place, under its stand-in's id, and goes to the child as the line it is, byte for byte.
  auto read = transcripts::read_transcript_window(db.root, parent_id);
  if (!read) return fail(std::move(read.error()));
  auto shown = dedupe_read(std::move(read->messages), std::move(read->unreadable));
  if (through) {
    auto it = std::find_if(shown.begin(), shown.end(),
                           [&](const auto& m) { return m.record.id == *through; });
    if (it == shown.end()) return ForkOutcome(NotFound{});
    if (*running) {
      auto anchored = db::messages::settled_anchor(db.conn, parent_id, *through);
      if (!anchored) return fail(std::move(anchored.error()));
      if (!*anchored || it->unreadable || !settled_reply(it->record)) return ForkOutcome(Busy{});
    }
    shown.erase(it + 1, shown.end());
  }
  auto compactions = transcripts::read_compactions(db.root, parent_id);
  if (!compactions) return fail(std::move(compactions.error()));
  transcripts::DamagedLines carried;
  std::vector<transcripts::MessageRecord> records;
  records.reserve(shown.size());
  if (std::any_of(shown.begin(), shown.end(), [](const auto& m) { return m.unreadable; })) {
    auto lines = transcripts::read_damaged_message_lines(db.root, parent_id);
    if (!lines) return fail(std::move(lines.error()));
    for (auto& m : shown) {
      if (!m.unreadable) continue;
      if (auto line = lines->find(m.record.id); line != lines->end())
        carried.insert_or_assign(line->first, line->second);
    }
  }
  for (auto& m : shown) {
    if (!m.unreadable) records.push_back(std::move(m.record));
  }

  auto cloned = clone_records_for_fork(std::move(records));
  std::vector<transcripts::CompactionRecord> child_compactions;
  for (auto& c : *compactions) {
    auto copy = clone_compaction_for_fork(std::move(c), cloned.message_ids, cloned.tool_call_ids);
    if (copy) child_compactions.push_back(std::move(*copy));
  }

  const std::string child_id = text::new_uuid_v4();
  auto files =
      fork_files::preserve(db.root, parent_id, child_id, cloned.records, child_compactions);
  if (!files) return fail(std::move(files.error()));

  std::vector<std::optional<std::string>> texts;
  texts.reserve(cloned.records.size());
  for (const auto& r : cloned.records) texts.push_back(record_index_text(r));
  const int64_t now = db::now_ms();
  const std::string now_text = db::ms_to_ts(now);
  std::string child_title;
  if (title && !text::trim(*title).empty()) {
    child_title = std::string(text::clip_chars(text::trim(*title), kMaxForkTitleChars));
  } else {
    child_title = parent_summary.title + " (branch)";
  }

  // The child's list: the cloned records with the carried damaged lines in their places.
  std::vector<transcripts::MessageRecord> child_list;
  child_list.reserve(shown.size());
  {
    size_t next = 0;
    for (auto& m : shown) {
      if (!m.unreadable) {
        child_list.push_back(cloned.records[next++]);
      } else if (carried.contains(m.record.id)) {
        child_list.push_back(std::move(m.record));
      }
    }
  }
  if (auto s = write_whole_transcript(db, child_id, now_text, child_list, child_compactions,
                                      carried.empty() ? nullptr : &carried);
      !s) {
    transcripts::remove_session_files(db.root, child_id);
    return fail(std::move(s.error()));
  }
  const int64_t count = static_cast<int64_t>(child_list.size());
  auto indexed = [&]() -> Status {
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    auto inserted =
        db::sessions::insert_fork(db.conn, child_id, child_title, count, now, parent_id);
    if (!inserted) return fail(std::move(inserted.error()));
    if (!*inserted)
      return fail(err_coded("SESSION_NOT_FOUND", "session not found: " + std::string(parent_id)));
    for (size_t i = 0; i < cloned.records.size(); ++i) {
      if (auto s = insert_index_row(db.conn, child_id, static_cast<int64_t>(i), std::nullopt,
                                    cloned.records[i], texts[i]);
          !s) {
        return s;
      }
    }
    return tx->commit();
  }();
  if (!indexed) {
    invalidate_transcript_layout(child_id);
    transcripts::remove_session_files(db.root, child_id);
    return fail(std::move(indexed.error()));
  }
  fork_files::ForkFiles::commit(std::move(*files));

  SessionDetail detail;
  detail.summary = parent_summary;
  detail.summary.id = child_id;
  detail.summary.title = std::move(child_title);
  detail.summary.message_count = count;
  detail.summary.created_at = now_text;
  detail.summary.updated_at = now_text;
  detail.summary.scheduled_run = false;
  detail.messages.reserve(child_list.size());
  for (auto& r : child_list) detail.messages.push_back(record_to_ui(std::move(r)));
  if (unreadable_kept) *unreadable_kept = static_cast<int64_t>(carried.size());
  if (!child_compactions.empty()) detail.compaction = child_compactions.back();
  detail.compactions = std::move(child_compactions);
  return ForkOutcome(std::move(detail));
}

}  // namespace sessions

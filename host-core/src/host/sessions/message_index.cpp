#include "sessions/message_index.h"

#include <unordered_map>
#include <unordered_set>

#include "db/messages.h"
#include "db/sessions.h"
#include "db/write_ahead.h"
#include "runtime/blocking_pool.h"
#include "sessions/convert.h"
#include "timestamps.h"
#include "transcripts/files.h"

namespace sessions {
namespace {

bool is_streaming(const transcripts::MessageRecord& r) {
  if (r.role != "assistant" || !r.meta || !r.meta->is_object()) return false;
  auto it = r.meta->find("status");
  return it != r.meta->end() && it->is_string() && it->get_ref<const std::string&>() == "streaming";
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A thread of its own for the transcript fsyncs of appends: on the shared blocking pool a sync
// could queue behind long file-tool work. Appends run under the application state lock, so one
// thread is all they need.
runtime::BlockingPool& transcript_sync_pool() {
  static runtime::BlockingPool pool(1, "velt-tsync");
  return pool;
}

}  // namespace

Status append_record(db::model::Database& db, std::string_view session_id,
                     std::string_view session_created_at, const transcripts::MessageRecord& record,
                     const std::optional<std::string>& index_text,
                     const std::optional<std::string>& turn_id) {
  auto pending = transcripts::write_message(db.root, session_id, session_created_at, record);
  if (!pending) return fail(std::move(pending.error()));
  // The line must be on the device before its index row commits (an index row without its line
  // would make a replay of the message look like a repetition), but the two need not take turns:
  // the fsync runs on another thread while this one prepares the row and its full-text entry,
  // and only the commit waits for it. Every path waits for the sync, so a caller sees the line
  // durable, or its failure, just as with a plain append.
  auto synced =
      transcript_sync_pool().submit([line = std::move(*pending)]() mutable { return line.sync(); });
  auto wait_synced = [&synced]() -> Status {
    auto s = synced.recv();
    if (!s) return fail_text("transcript sync job ended without a result");
    return std::move(*s);
  };
  auto tx = db.conn.transaction();
  if (!tx) {
    (void)wait_synced();
    return fail(std::move(tx.error()));
  }
  auto index = [&]() -> Status {
    auto seq = db::sessions::take_next_seq(db.conn, session_id, db::now_ms());
    if (!seq) return fail(std::move(seq.error()));
    if (!*seq) return fail_text("session not found: " + std::string(session_id));
    if (auto s = insert_index_row(db.conn, session_id, **seq, turn_id, record, index_text); !s)
      return s;
    // The row's pages (the full-text entry's among them) go to the log now, still uncommitted,
    // so that what is left after the fsync is the commit's one frame.
    return db::write_ahead(db.conn);
  };
  Status indexed = index();
  if (auto s = wait_synced(); !s) return s;  // the guard rolls the row back
  if (!indexed) return indexed;
  return tx->commit();
}

Status insert_index_row(db::Connection& conn, std::string_view session_id, int64_t seq,
                        const std::optional<std::string>& turn_id,
                        const transcripts::MessageRecord& record,
                        const std::optional<std::string>& index_text) {
  db::messages::IndexRow row;
  row.id = record.id;
  row.session_id = session_id;
  row.turn_id = view(turn_id);
  row.seq = seq;
  row.role = record.role;
  row.tool_name = view(record.tool_name);
  row.is_error = record.is_error;
  row.text = view(index_text);
  row.created_at = db::ts_to_ms(record.created_at);
  row.streaming = is_streaming(record);
  return db::messages::insert(conn, row);
}

Result<bool> message_indexed(db::Connection& conn, std::string_view session_id,
                             std::string_view message_id) {
  return db::messages::indexed_in(conn, session_id, message_id);
}

RecordsAndTexts records_and_texts(const std::vector<UiMessage>& messages) {
  RecordsAndTexts out;
  out.records.reserve(messages.size());
  out.texts.reserve(messages.size());
  for (const auto& m : messages) {
    auto converted = ui_to_record(m);
    out.records.push_back(std::move(converted.record));
    out.texts.push_back(std::move(converted.index_text));
  }
  return out;
}

std::string namespaced_message_id(std::string_view first, std::string_view second) {
  std::string out(first);
  out += ':';
  out += second;
  return out;
}

Status rebuild_session_index(db::Connection& conn, std::string_view session_id,
                             const std::vector<transcripts::MessageRecord>& records,
                             const std::vector<std::optional<std::string>>& texts,
                             const std::map<std::string, std::string>& turns) {
  auto stored = db::messages::session_rows(conn, session_id);
  if (!stored) return fail(std::move(stored.error()));
  std::unordered_map<std::string_view, const db::messages::StoredRow*> by_id;
  by_id.reserve(stored->size());
  for (const auto& row : *stored) by_id.emplace(row.id, &row);

  // For each record, the stored row it can keep (one whose values equal what an insert writes).
  std::vector<const db::messages::StoredRow*> kept(records.size(), nullptr);
  std::unordered_set<int64_t> used;
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    auto it = by_id.find(r.id);
    if (it == by_id.end()) continue;
    const auto& row = *it->second;
    const bool same = row.role == r.role && row.tool_name == r.tool_name &&
                      row.is_error == r.is_error && row.text == texts[i] &&
                      row.created_at == db::ts_to_ms(r.created_at) &&
                      row.streaming == std::optional<int64_t>(is_streaming(r) ? 1 : 0);
    if (same) {
      kept[i] = &row;
      used.insert(row.mid);
    }
  }
  if (auto s = db::messages::park_seqs(conn, session_id); !s) return s;
  for (const auto& row : *stored) {
    if (used.contains(row.mid)) continue;
    if (auto s = db::messages::delete_row(conn, row.mid); !s) return s;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    auto turn = turns.find(records[i].id);
    std::optional<std::string> turn_id;
    if (turn != turns.end()) turn_id = turn->second;
    const int64_t seq = static_cast<int64_t>(i);
    if (kept[i]) {
      if (auto s = db::messages::place_row(conn, kept[i]->mid, seq, view(turn_id)); !s) return s;
    } else if (auto s = insert_index_row(conn, session_id, seq, turn_id, records[i], texts[i]);
               !s) {
      return s;
    }
  }
  return {};
}

}  // namespace sessions

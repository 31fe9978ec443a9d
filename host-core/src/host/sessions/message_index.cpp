#include "sessions/message_index.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "db/messages.h"
#include "db/sessions.h"
#include "db/write_ahead.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancel.h"
#include "runtime/handoff.h"
#include "runtime/spin.h"
#include "sessions/convert.h"
#include "sessions/streaming_notes.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/prepared_append.h"

namespace sessions {
namespace {

bool is_streaming(const transcripts::MessageRecord& r) {
  if (r.role != "assistant" || !r.meta || !r.meta->is_object()) return false;
  auto it = r.meta->find("status");
  return it != r.meta->end() && it->is_string() && it->get_ref<const std::string&>() == "streaming";
}

// A thread of its own for the index work of appends (see append_record): on the shared blocking
// pool it could queue behind long file-tool work. Appends run under the application state lock,
// so one thread is all they need. Appends come in runs (a streamed reply, an outbox drained):
// the thread lingers half a millisecond after each job, so that the next append of a run finds
// it awake instead of paying for its wake-up on the critical path.
runtime::BlockingPool& index_pool() {
  static runtime::BlockingPool pool(1, "velt-tindex", std::chrono::microseconds(500));
  return pool;
}

// The index job's result, waited for without regard to the request: the job works on the
// caller's connection and arguments, so the caller may not leave before it has ended. By the time
// the line is on the device the row is mostly ready; when it is not, it is usually a few dozen
// microseconds away, and a thread that went to sleep would take about as long again to be woken
// (on a virtual machine more so), so it is looked for in a short busy loop first.
Status await_index(runtime::OneShotReceiver<Status>& job) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (!job.ready() && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 32; ++i) runtime::cpu_relax();
  }
  std::optional<Status> s = job.recv(nullptr);
  if (!s) return fail_text("index job ended without a result");
  return std::move(*s);
}

}  // namespace

std::optional<std::string_view> optional_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

Status append_record(db::model::Database& db, std::string_view session_id,
                     std::string_view session_created_at, const transcripts::MessageRecord& record,
                     const std::optional<std::string>& index_text,
                     const std::optional<std::string>& turn_id) {
  if (auto s = note_if_streaming(db, session_id, record); !s) return s;
  auto prepared = transcripts::prepare_message(db.root, session_id, session_created_at, record);
  if (!prepared) return fail(std::move(prepared.error()));
  // The line must be on the device before its index row commits (an index row without its line
  // would make a replay of the message look like a repetition), but the two need not take turns.
  // Forcing the line to the device is the longest part of an append, so this thread starts on it
  // at once, while another thread makes the row, its full-text entry and their log frames
  // (uncommitted) on the same connection; the commit, back on this thread, comes after both.
  // Handing the device write to another thread instead would put that thread's wake-up before
  // the write and another wake-up after it, both on the append's critical path.
  // A message answered with an error must not show up later: without a row nothing is written,
  // and a line whose row fails is taken back.
  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  auto indexed = index_pool().submit([&db, session_id, &record, &index_text, &turn_id]() -> Status {
    auto seq = db::sessions::take_next_seq(db.conn, session_id, db::now_ms());
    if (!seq) return fail(std::move(seq.error()));
    if (!*seq)
      return fail(err_coded("SESSION_NOT_FOUND", "session not found: " + std::string(session_id)));
    if (auto s = insert_index_row(db.conn, session_id, **seq, turn_id, record, index_text); !s)
      return s;
    // The row's pages (the full-text entry's among them) go to the log now, still uncommitted,
    // so that what is left once the line is on the device is the commit's one frame.
    return db::write_ahead(db.conn);
  });
  // The connection and the arguments are the job's until it has ended: every way out of this
  // frame, an exception included, waits for it first.
  struct Join {
    runtime::OneShotReceiver<Status>& job;
    ~Join() { (void)job.recv(nullptr); }
  } join{indexed};
  Result<transcripts::AppendedLine> written = [&] {
    runtime::HandoffScope sleeping;  // the device write takes a while; let queued work run
    return prepared->write_and_sync();
  }();
  Status index_status = await_index(indexed);
  if (!written) return fail(std::move(written.error()));  // the guard rolls the row back
  // From here on every way out but a commit takes the line back (after the row's rollback has
  // been decided: the transaction guard outlives this one).
  transcripts::LineGuard line(std::move(*written));
  if (!index_status) return index_status;
  // A request that ended while the line was being forced is dropped here, before anything is
  // committed: the line is taken back, as after any failure past the write.
  runtime::check_current();
  TRY(tx->commit());
  line.keep();
  return {};
}

Status insert_index_row(db::Connection& conn, std::string_view session_id, int64_t seq,
                        const std::optional<std::string>& turn_id,
                        const transcripts::MessageRecord& record,
                        const std::optional<std::string>& index_text) {
  db::messages::IndexRow row;
  row.id = record.id;
  row.session_id = session_id;
  row.turn_id = optional_view(turn_id);
  row.seq = seq;
  row.role = record.role;
  row.tool_name = optional_view(record.tool_name);
  row.is_error = record.is_error;
  row.text = optional_view(index_text);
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
      if (auto s = db::messages::place_row(conn, kept[i]->mid, seq, optional_view(turn_id)); !s)
        return s;
    } else if (auto s = insert_index_row(conn, session_id, seq, turn_id, records[i], texts[i]);
               !s) {
      return s;
    }
  }
  return {};
}

}  // namespace sessions

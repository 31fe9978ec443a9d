#include "sessions/message_index.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "db/messages.h"
#include "db/sessions.h"
#include "db/write_ahead.h"
#include "runtime/blocking_pool.h"
#include "runtime/cancel.h"
#include "sessions/convert.h"
#include "timestamps.h"
#include "transcripts/prepared_append.h"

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

// A thread of its own for the transcript writes of appends: on the shared blocking pool a write
// could queue behind long file-tool work. Appends run under the application state lock, so one
// thread is all they need.
runtime::BlockingPool& transcript_write_pool() {
  static runtime::BlockingPool pool(1, "velt-tsync");
  return pool;
}

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The transcript job's result. When the index row is ready the line is usually on the device or
// about to be; a thread that went to sleep for it would take about as long again to be woken (on
// a virtual machine more so), so the caller looks for the result in a short busy loop first.
std::optional<Status> await_line(runtime::OneShotReceiver<Status>& job) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
  while (!job.ready() && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 32; ++i) cpu_relax();
  }
  return job.recv();
}

}  // namespace

Status append_record(db::model::Database& db, std::string_view session_id,
                     std::string_view session_created_at, const transcripts::MessageRecord& record,
                     const std::optional<std::string>& index_text,
                     const std::optional<std::string>& turn_id) {
  auto prepared = transcripts::prepare_message(db.root, session_id, session_created_at, record);
  if (!prepared) return fail(std::move(prepared.error()));
  // The line must be on the device before its index row commits (an index row without its line
  // would make a replay of the message look like a repetition), but the two need not take turns:
  // the line is written and forced on another thread while this one prepares the row and its
  // full-text entry, and only the commit waits for it. Every path waits for it, so a caller sees
  // the line durable, or its failure, just as with a plain append.
  auto written = transcript_write_pool().submit(
      [line = std::move(*prepared)]() { return line.write_and_sync(); });
  auto wait_written = [&written]() -> Status {
    std::optional<Status> s;
    try {
      s = await_line(written);
    } catch (const runtime::Cancelled&) {
      // The line may still be being written. Let that end before the caller lets go of the
      // session (and of the state lock with it), so that no other writer of the transcript meets
      // it half-way; the request ends as cancelled all the same.
      (void)written.recv(nullptr);
      throw;
    }
    if (!s) return fail_text("transcript write job ended without a result");
    return std::move(*s);
  };
  auto tx = db.conn.transaction();
  if (!tx) {
    (void)wait_written();
    return fail(std::move(tx.error()));
  }
  auto index = [&]() -> Status {
    auto seq = db::sessions::take_next_seq(db.conn, session_id, db::now_ms());
    if (!seq) return fail(std::move(seq.error()));
    if (!*seq) return fail_text("session not found: " + std::string(session_id));
    if (auto s = insert_index_row(db.conn, session_id, **seq, turn_id, record, index_text); !s)
      return s;
    // The row's pages (the full-text entry's among them) go to the log now, still uncommitted,
    // so that what is left after the line is on the device is the commit's one frame.
    return db::write_ahead(db.conn);
  };
  Status indexed = index();
  if (auto s = wait_written(); !s) return s;  // the guard rolls the row back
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

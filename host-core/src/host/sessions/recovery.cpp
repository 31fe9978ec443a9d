#include "sessions/recovery.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/messages.h"
#include "db/sessions.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "sessions/message_index.h"
#include "sessions/rows.h"
#include "sessions/session_change.h"
#include "sessions/streaming_notes.h"
#include "text/chars.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/layout.h"
#include "transcripts/lookups.h"
#include "transcripts/read.h"
#include "transcripts/replace.h"
#include "transcripts/session_layout.h"
#include "transcripts/session_summary.h"

namespace sessions {
namespace {

constexpr uint64_t kStreamingWindow = 64;

std::string recovered_title(const std::vector<transcripts::MessageRecord>& messages) {
  for (const auto& m : messages) {
    if (m.role != "user") continue;
    auto text = record_index_text(m);
    if (!text) break;
    std::string joined;
    for (std::string_view word : text::split_white_space(*text)) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    std::string title(text::clip_chars(joined, kRecoveredTitleChars));
    if (title.empty()) break;
    return title;
  }
  return std::string(kRecoveredSessionTitle);
}

// How many messages of the read are damaged lines only: ids that no readable line carries.
size_t unreadable_only(const transcripts::TranscriptRead& read) {
  std::unordered_set<std::string_view> readable;
  std::unordered_set<std::string_view> only;
  for (const auto& m : read.messages) readable.insert(m.id);
  for (const auto& u : read.unreadable) {
    if (!readable.contains(u.id)) only.insert(u.id);
  }
  return only.size();
}

// Rebuilds the session's whole index from these readable records (rows numbered from 0, only
// turn links to turns of this same session kept) and sets last_seq to `count`, in one
// transaction.
Status reindex_from_transcript(db::model::Database& db, std::string_view session_id,
                               const std::vector<transcripts::MessageRecord>& messages,
                               int64_t count) {
  auto links = db::messages::turn_links(db.conn, session_id);
  if (!links) return fail(std::move(links.error()));
  std::map<std::string, std::string, std::less<>> turn_of;
  for (auto& l : *links) {
    if (l.turn_session_id == session_id) turn_of.emplace(std::move(l.message_id), l.turn_id);
  }

  auto tx = db.conn.transaction();
  if (!tx) return fail(std::move(tx.error()));
  TRY(db::messages::delete_for_session(db.conn, session_id));
  for (size_t i = 0; i < messages.size(); ++i) {
    std::optional<std::string> turn;
    if (auto it = turn_of.find(messages[i].id); it != turn_of.end()) turn = it->second;
    if (auto s = insert_index_row(db.conn, session_id, static_cast<int64_t>(i), turn, messages[i],
                                  record_index_text(messages[i]));
        !s) {
      return fail(std::move(s.error()));
    }
  }
  auto changed = db::sessions::set_last_seq(db.conn, session_id, count, db::now_ms());
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed)
    return fail(err_coded("SESSION_NOT_FOUND", "session not found while rebuilding message index"));
  return tx->commit();
}

}  // namespace

bool streams_in_transcript(const transcripts::MessageRecord& r) {
  if (r.role != "assistant" || !r.meta || !r.meta->is_object()) return false;
  auto it = r.meta->find("status");
  return it != r.meta->end() && it->is_string() && it->get_ref<const std::string&>() == "streaming";
}

Status insert_recovered_session_row(db::Connection& conn, std::string_view session_id,
                                    std::string_view title, int64_t last_seq, int64_t created_at,
                                    int64_t updated_at) {
  return db::sessions::insert_recovered(conn, session_id, title, last_seq, created_at, updated_at);
}

Result<bool> restore_orphaned_session(db::model::Database& db, std::string_view session_id) {
  if (session_created_at(db, session_id)) return false;  // a row exists: nothing to restore
  auto path = transcripts::path_for(db.root, session_id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  // A restore cut short after it replaced the transcript is settled before the transcript is
  // read: its rows never committed, so the earlier transcript comes back.
  TRY(settle_rewrite_leftover(db, session_id));
  struct stat meta;
  if (::stat(path->c_str(), &meta) != 0) return false;  // no transcript (or none readable)

  auto read = transcripts::read_transcript_window(db.root, session_id);
  if (!read) return fail(std::move(read.error()));
  // Damaged message lines get no index row, but they are messages of the session: its count
  // holds them, as every read shows them.
  size_t unreadable = unreadable_only(*read);
  std::vector<transcripts::MessageRecord> messages = dedupe_records(std::move(read->messages));

  std::string title(kRecoveredSessionTitle);
  int64_t created_at = 0, updated_at = 0;
  bool renamed = false;  // a message id given the session's prefix
  if (messages.empty()) {
    created_at = updated_at = db::now_ms();
  } else {
    for (auto& m : messages) {
      auto owner = message_owner(db, m.id);
      if (!owner) return fail(std::move(owner.error()));
      if (*owner && **owner != session_id) {
        m.id = namespaced_message_id(session_id, m.id);
        renamed = true;
      }
    }
    created_at = db::ts_to_ms(messages.front().created_at);
    updated_at = db::ts_to_ms(messages.back().created_at);
    title = recovered_title(messages);
  }

  // The new index rows come from the transcript alone, and a reply among them may stream.
  if (auto s = note_streaming_session(db, session_id); !s) return fail(std::move(s.error()));
  auto change = SessionChange::begin(db, session_id, ChangeKind::kRepair);
  if (!change) return fail(std::move(change.error()));
  if (renamed) {
    // The transcript is written anew from the records read, in the same change as the rows. Its
    // damaged lines are not among them: the earlier file, which holds them, is then kept aside
    // whole (transcripts/replace.h).
    auto written = transcripts::replace_transcript(db.root, session_id, messages.front().created_at,
                                                   messages, read->compactions);
    if (!written) return fail(std::move(written.error()));
    TRY(change->hold(std::move(*written)));
    unreadable = 0;
  }
  if (auto s = insert_recovered_session_row(db.conn, session_id, title,
                                            static_cast<int64_t>(messages.size() + unreadable),
                                            created_at, updated_at);
      !s) {
    return fail(std::move(s.error()));
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    if (auto s = insert_index_row(db.conn, session_id, static_cast<int64_t>(i), std::nullopt,
                                  messages[i], record_index_text(messages[i]));
        !s) {
      return fail(std::move(s.error()));
    }
  }
  TRY(change->commit());
  if (renamed) invalidate_transcript_layout(session_id);
  spdlog::info("restored orphaned session row from transcript session_id={} messages={}",
               session_id, messages.size());
  return true;
}

Result<size_t> recover_orphaned_sessions(db::model::Database& db,
                                         std::vector<std::string>* failed) {
  auto ids = transcripts::list_transcript_sessions(db.root);
  if (!ids) return fail(std::move(ids.error()));
  // One query for the rows instead of one per transcript: start-up runs this over every session.
  auto rows = db::sessions::all_ids(db.conn);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> orphans;
  std::set_difference(ids->begin(), ids->end(), rows->begin(), rows->end(),
                      std::back_inserter(orphans));
  size_t restored = 0;
  for (const auto& id : orphans) {
    auto r = restore_orphaned_session(db, id);
    if (!r) {
      const std::string cause = shown_text(r.error());
      spdlog::warn("orphaned session restore failed session_id={} error={}", id, cause);
      if (failed) failed->push_back(id + ": " + cause);
      continue;
    }
    if (*r) ++restored;
  }
  return restored;
}

Result<bool> repair_unindexed_transcript_message(db::model::Database& db,
                                                 std::string_view session_id,
                                                 const transcripts::MessageRecord& record) {
  auto read = transcripts::read_transcript_window(db.root, session_id);
  if (!read) return fail(std::move(read.error()));
  const size_t unreadable = unreadable_only(*read);
  std::vector<transcripts::MessageRecord> messages = dedupe_records(std::move(read->messages));
  auto found = std::find_if(messages.begin(), messages.end(),
                            [&](const auto& m) { return m.id == record.id; });
  if (found == messages.end()) return false;
  if (auto s = note_if_streaming(db, session_id, record); !s) return fail(std::move(s.error()));
  auto held = transcripts::update_message(db.root, session_id, record);
  if (!held) return fail(std::move(held.error()));
  if (!*held) return false;
  *found = record;
  invalidate_transcript_layout(session_id);
  TRY(reindex_from_transcript(db, session_id, messages,
                              static_cast<int64_t>(messages.size() + unreadable)));
  spdlog::warn(
      "reconciled transcript message after an unindexed outbox replay session_id={} "
      "message_id={}",
      session_id, record.id);
  return true;
}

Result<bool> streaming_assistant_indexed(db::model::Database& db, std::string_view session_id,
                                         std::string_view message_id) {
  auto row = db::messages::streaming_row(db.conn, session_id, message_id);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  if (!(*row)->streaming) return streaming_assistant_in_transcript(db, session_id, message_id);
  return (*row)->role == "assistant" && *(*row)->streaming != 0;
}

Result<bool> streaming_assistant_in_transcript(db::model::Database& db,
                                               std::string_view session_id,
                                               std::string_view message_id) {
  auto found = newest_transcript_versions(db, session_id, {std::string(message_id)});
  if (!found) return fail(std::move(found.error()));
  auto it = found->find(message_id);
  return it != found->end() && streams_in_transcript(it->second);
}

Result<std::map<std::string, transcripts::MessageRecord, std::less<>>> newest_transcript_versions(
    db::model::Database& db, std::string_view session_id, const std::set<std::string>& ids) {
  std::map<std::string, transcripts::MessageRecord, std::less<>> found;
  if (ids.empty()) return found;
  auto layout = session_layout(db.root, session_id);
  if (!layout) return fail(std::move(layout.error()));
  uint64_t end = layout->messages.size();
  while (end > 0 && found.size() < ids.size()) {
    const uint64_t start = end < kStreamingWindow ? 0 : end - kStreamingWindow;
    auto window = transcripts::read_transcript_window_with_layout(db.root, session_id, *layout,
                                                                  start, end - start);
    if (!window) return fail(std::move(window.error()));
    for (auto it = window->messages.rbegin(); it != window->messages.rend(); ++it) {
      if (!ids.contains(it->id) || found.contains(it->id)) continue;
      std::string id = it->id;
      found.emplace(std::move(id), std::move(*it));
    }
    end = start;
  }
  return found;
}

}  // namespace sessions

#include "sessions/transcript_follow.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "db/messages.h"
#include "db/sessions.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "runtime/cancel.h"
#include "sessions/message_index.h"
#include "sessions/rows.h"
#include "sessions/session_change.h"
#include "timestamps.h"
#include "transcripts/damaged_lines.h"
#include "transcripts/files.h"
#include "transcripts/line_reader.h"
#include "transcripts/lookups.h"
#include "transcripts/read.h"
#include "transcripts/replace.h"
#include "transcripts/session_layout.h"
#include "transcripts/session_summary.h"
#include "transcripts/sniff.h"

namespace sessions {
namespace {

constexpr size_t kMissingTranscriptsListed = 20;

enum class FollowedKind { kRead, kDamaged, kCopy };

struct FollowedEntry {
  transcripts::MessageRecord record;
  FollowedKind kind = FollowedKind::kRead;
  const db::messages::StoredRow* row = nullptr;  // the index row of its id, if any
};

// Ends a cut last line with a line feed, as the next append would, so that it stays one damaged
// line of its own and is not taken for a new cut by the next check. Only once the index follows
// the transcript: a host stopped before leaves the line cut, to be followed again.
void end_cut_transcript_line(db::model::Database& db, std::string_view session_id) {
  Status ended = [&]() -> Status {
    auto path = transcripts::path_for(db.root, session_id, ".jsonl");
    if (!path) return fail(std::move(path.error()));
    auto file = platform::WritableFile::open(
        *path, {.create = platform::WritableFile::Create::kAppend, .permissions = 0666});
    if (!file) return fail(std::move(file.error()).context("end cut line " + path->string()));
    invalidate_transcript_layout(session_id);
    if (auto st = file->append("\n"); !st)
      return fail(std::move(st.error()).context("end cut line " + path->string()));
    if (auto st = file->sync(); !st)
      return fail(std::move(st.error()).context("end cut line " + path->string()));
    return {};
  }();
  if (!ended)
    spdlog::warn("transcript's cut last line left cut session_id={} error={}", session_id,
                 ended.error().description());
}

// Rebuilds the session's index from the entries (rows numbered 1 to n by position, turn links to
// turns of this same session kept) and sets last_seq to their number. The numbering is the one
// appends give (last_seq + 1 each), so that last_seq stays the highest seq of the session: a
// follow after a crash mostly adds the rows of the last appends, and the session goes on being
// appended to. Damaged lines keep the row their id had, as it was; without one they get none.
// Runs in the caller's transaction.
Status reindex_followed(db::model::Database& db, std::string_view session_id,
                        const std::vector<FollowedEntry>& entries) {
  auto links = db::messages::turn_links(db.conn, session_id);
  if (!links) return fail(std::move(links.error()));
  std::map<std::string, std::string, std::less<>> turn_of;
  for (auto& l : *links) {
    if (l.turn_session_id == session_id) turn_of.emplace(std::move(l.message_id), l.turn_id);
  }
  TRY(db::messages::delete_for_session(db.conn, session_id));
  int64_t seq = 1;
  for (const auto& e : entries) {
    std::optional<std::string> turn;
    if (auto it = turn_of.find(e.record.id); it != turn_of.end()) turn = it->second;
    if (e.kind == FollowedKind::kRead) {
      TRY(insert_index_row(db.conn, session_id, seq, turn, e.record, record_index_text(e.record)));
    } else if (e.kind == FollowedKind::kCopy) {
      TRY(insert_index_row(db.conn, session_id, seq, turn, e.record, e.row->text));
    } else if (e.row) {
      const auto& r = *e.row;
      std::optional<std::string_view> tool, text, turn_view;
      if (r.tool_name) tool = *r.tool_name;
      if (r.text) text = *r.text;
      if (turn) turn_view = *turn;
      TRY(db::messages::insert(db.conn, {.id = r.id,
                                         .session_id = session_id,
                                         .turn_id = turn_view,
                                         .seq = seq,
                                         .role = r.role,
                                         .tool_name = tool,
                                         .is_error = r.is_error,
                                         .text = text,
                                         .created_at = r.created_at,
                                         .streaming = r.streaming.value_or(0) != 0}));
    }
    ++seq;
  }
  auto changed = db::sessions::set_last_seq(db.conn, session_id,
                                            static_cast<int64_t>(entries.size()), db::now_ms());
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed)
    return fail(err_coded("SESSION_NOT_FOUND", "session not found while rebuilding message index"));
  return {};
}

}  // namespace

transcripts::MessageRecord stand_in_from_index(const db::messages::StoredRow& row) {
  transcripts::MessageRecord r;
  r.id = row.id;
  r.role = row.role;
  r.tool_name = row.tool_name;
  r.is_error = row.is_error;
  r.blocks = nlohmann::json::array();
  if (row.text) r.blocks.push_back(nlohmann::json{{"type", "text"}, {"text", *row.text}});
  r.meta = nlohmann::json{{"status", "unreadable"}};
  r.created_at = db::ms_to_ts(row.created_at);
  return r;
}

Result<Followed> follow_transcript(db::model::Database& db, std::string_view session_id,
                                   bool thorough) {
  Followed out;
  auto summary = session_summary(db, session_id);
  if (!summary) return fail(std::move(summary.error()));
  if (!*summary) return out;
  const int64_t counted = (*summary)->message_count;
  out.count_before = out.count_after = counted;
  auto path = transcripts::path_for(db.root, session_id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  // A transcript that is not there is not followed: the file (or its whole folder) may come back,
  // and meanwhile reads answer the session from its index.
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return fail(platform::os_error("stat " + path->string(), errno));
  }
  auto layout = session_layout(db.root, session_id);
  if (!layout) return fail(std::move(layout.error()));
  const bool cut = !layout->messages.empty() && layout->messages.back() >= layout->scanned_len;
  if (!thorough && static_cast<int64_t>(layout->messages.size()) >= counted && !cut) return out;

  auto read = transcripts::read_transcript_window(db.root, session_id);
  if (!read) return fail(std::move(read.error()));
  const bool damaged = !read->unreadable.empty() || cut || st.st_size == 0;
  auto compactions = std::move(read->compactions);
  std::vector<ReadMessage> shown =
      dedupe_read(std::move(read->messages), std::move(read->unreadable));

  auto rows = db::messages::session_rows(db.conn, session_id);
  if (!rows) return fail(std::move(rows.error()));
  std::unordered_map<std::string_view, const db::messages::StoredRow*> row_of;
  for (const auto& r : *rows) row_of.emplace(r.id, &r);
  std::unordered_set<std::string_view> in_transcript;
  for (const auto& m : shown) in_transcript.insert(m.record.id);
  std::vector<const db::messages::StoredRow*> lost;  // seq order
  for (const auto& r : *rows) {
    if (!in_transcript.contains(r.id)) lost.push_back(&r);
  }

  auto noted = db.kv_get_text(kRewriteNotesNs, session_id);
  if (!noted) return fail(std::move(noted.error()));
  // Rows without a line are dropped only where a rewrite explains them: the session was noted as
  // rewritten and its transcript shows no damage. Anywhere else they are the last copy.
  const bool drop_lost = noted->has_value() && !damaged;

  std::vector<FollowedEntry> entries;
  entries.reserve(shown.size() + lost.size());
  size_t next_lost = 0;
  for (auto& m : shown) {
    auto it = row_of.find(m.record.id);
    const db::messages::StoredRow* row = it == row_of.end() ? nullptr : it->second;
    if (!drop_lost && row) {
      while (next_lost < lost.size() && lost[next_lost]->seq < row->seq) {
        entries.push_back(
            {stand_in_from_index(*lost[next_lost]), FollowedKind::kCopy, lost[next_lost]});
        ++next_lost;
      }
    }
    if (!m.unreadable && !row) ++out.rows_added;
    entries.push_back(
        {std::move(m.record), m.unreadable ? FollowedKind::kDamaged : FollowedKind::kRead, row});
  }
  for (; !drop_lost && next_lost < lost.size(); ++next_lost)
    entries.push_back(
        {stand_in_from_index(*lost[next_lost]), FollowedKind::kCopy, lost[next_lost]});
  out.stand_ins = drop_lost ? 0 : static_cast<int64_t>(lost.size());
  out.rows_dropped = drop_lost ? static_cast<int64_t>(lost.size()) : 0;
  out.count_after = static_cast<int64_t>(entries.size());

  if (out.rows_added == 0 && lost.empty() && out.count_after == counted) {
    if (cut) end_cut_transcript_line(db, session_id);
    return out;
  }
  out.changed = true;

  if (out.stand_ins == 0) {
    auto tx = db.conn.transaction();
    if (!tx) return fail(std::move(tx.error()));
    TRY(reindex_followed(db, session_id, entries));
    TRY(tx->commit());
    if (cut) end_cut_transcript_line(db, session_id);
  } else {
    // The lost messages' stand-ins go into the transcript, in their places, so that every reader
    // (windows, forks, truncation, search context) meets them where the index numbers them.
    auto lines = transcripts::read_damaged_message_lines(db.root, session_id);
    if (!lines) return fail(std::move(lines.error()));
    std::vector<transcripts::MessageRecord> records;
    records.reserve(entries.size());
    std::vector<FollowedEntry> written;
    written.reserve(entries.size());
    transcripts::DamagedLines carried;  // only the damaged entries': a readable record is itself
    for (auto& e : entries) {
      if (e.kind == FollowedKind::kDamaged) {
        // A damaged line is written back as it stood; one that cannot be (two lines of one id)
        // stays only in the earlier transcript, which is then kept aside whole.
        auto line = lines->find(e.record.id);
        if (line == lines->end()) continue;
        carried.emplace(line->first, line->second);
      }
      records.push_back(e.record);
      written.push_back(std::move(e));
    }
    out.count_after = static_cast<int64_t>(written.size());
    auto change = SessionChange::begin(db, session_id, ChangeKind::kRepair);
    if (!change) return fail(std::move(change.error()));
    invalidate_transcript_layout(session_id);
    auto replaced = transcripts::replace_transcript(db.root, session_id, (*summary)->created_at,
                                                    records, compactions, &carried);
    if (!replaced) return fail(std::move(replaced.error()));
    TRY(change->hold(std::move(*replaced)));
    TRY(reindex_followed(db, session_id, written));
    TRY(change->commit());
    invalidate_transcript_layout(session_id);
  }
  spdlog::warn(
      "the session's index now follows its transcript session_id={} counted={} shown={} "
      "rows_added={} stand_ins={} rows_dropped={} last_line_cut={}",
      session_id, counted, out.count_after, out.rows_added, out.stand_ins, out.rows_dropped, cut);
  return out;
}

Result<Followed> follow_transcript(db::model::Database& db, rpc::Outgoing& out,
                                   std::string_view session_id, bool thorough) {
  auto followed = follow_transcript(db, session_id, thorough);
  if (!followed || !followed->changed) return followed;
  auto summary = session_summary(db, session_id);
  if (!summary) return fail(std::move(summary.error()));
  if (*summary)
    rpc::send_notification(out, "session.changed", {{"session", summary_to_json(**summary)}});
  return followed;
}

Result<Followed> follow_transcript_rescanned(db::model::Database& db, rpc::Outgoing& out,
                                             std::string_view session_id) {
  auto cache = transcripts::layout_cache_path(db.root, session_id);
  if (!cache) return fail(std::move(cache.error()));
  invalidate_transcript_layout(session_id);
  if (auto s = platform::remove_file(*cache); !s)
    return fail(std::move(s.error()).context("remove layout cache " + cache->string()));
  return follow_transcript(db, out, session_id, true);
}

Result<bool> follow_transcript_needed(
    const std::filesystem::path& data_root, std::string_view session_id,
    const std::function<Result<std::optional<IndexIds>>()>& index_after_scan) {
  auto path = transcripts::path_for(data_root, session_id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  auto opened = platform::open_if_exists(*path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()).context("read " + path->string()));
  if (!*opened) return false;
  platform::UniqueFd fd = std::move(**opened);
  transcripts::LineReader reader(fd.get(), 1 << 16);
  std::unordered_set<std::string> ids;
  std::string line;
  uint64_t offset = 0;
  bool cut = false;
  for (size_t n = 0;; ++n) {
    if (n % 256 == 0) runtime::check_current();
    line.clear();
    auto took = reader.read_line(line);
    if (!took) return fail(std::move(took.error()).context("read " + path->string()));
    if (*took == 0) break;
    auto kind = transcripts::sniff_line_kind(line);
    if (kind && *kind == "message") {
      cut = line.back() != '\n';
      std::string_view body(line);
      if (!cut) body.remove_suffix(1);
      ids.insert(transcripts::unreadable_message_id(body, offset));
    } else {
      cut = false;
    }
    offset += *took;
    transcripts::release_if_huge(line);
  }
  // Read after the scan: appends made meanwhile only add rows, which can make a session suspect
  // (to be followed under the lock, finding nothing) but never hide one.
  auto index = index_after_scan();
  if (!index) return fail(std::move(index.error()));
  if (!*index) return false;
  if (cut || (*index)->count != static_cast<int64_t>(ids.size())) return true;
  return std::any_of((*index)->ids.begin(), (*index)->ids.end(),
                     [&](const std::string& id) { return !ids.contains(id); });
}

Result<std::vector<std::string>> follow_noted_at_startup(db::model::Database& db) {
  auto noted = db.kv_keys(kRewriteNotesNs);
  if (!noted) return fail(std::move(noted.error()));
  std::vector<std::string> changed;
  for (const auto& id : *noted) {
    auto followed = follow_transcript(db, id, true);
    if (!followed) {
      spdlog::warn("rewritten session's transcript not followed session_id={} error={}", id,
                   shown_text(followed.error()));
      continue;
    }
    if (followed->changed) changed.push_back(id);
    if (auto s = db.kv_delete(kRewriteNotesNs, id); !s) {
      spdlog::warn("rewrite note not removed session_id={} error={}", id, shown_text(s.error()));
    }
  }
  return changed;
}

Result<MissingTranscripts> missing_transcripts(db::model::Database& db) {
  MissingTranscripts out;
  std::error_code ec;
  out.folder_missing = !std::filesystem::exists(db.root / "sessions", ec) && !ec;
  auto files = transcripts::list_transcript_sessions(db.root);
  if (!files) return fail(std::move(files.error()));
  auto rows = db::sessions::ids_with_messages(db.conn);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<std::string> missing;
  std::set_difference(rows->begin(), rows->end(), files->begin(), files->end(),
                      std::back_inserter(missing));
  out.sessions = static_cast<int64_t>(missing.size());
  for (size_t i = 0; i < missing.size() && i < kMissingTranscriptsListed; ++i)
    out.first.push_back(missing[i]);
  return out;
}

}  // namespace sessions

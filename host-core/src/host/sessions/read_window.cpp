#include "sessions/read_window.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "db/messages.h"
#include "platform/fd.h"

#include "sessions/convert.h"
#include "sessions/display.h"
#include "sessions/rows.h"
#include "sessions/transcript_follow.h"
#include "transcripts/files.h"
#include "transcripts/lookups.h"
#include "transcripts/read.h"
#include "transcripts/session_layout.h"
#include "transcripts/session_summary.h"
#include "sessions/plans/repository.h"

namespace sessions {
namespace {

struct Window {
  transcripts::TranscriptRead read;
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;
};

// The window's records, or none when `message_around` names no message line.
Result<std::optional<Window>> read_window(db::model::Database& db, std::string_view id,
                                          const SessionReadOptions& o) {
  auto layout = session_layout(db.root, id);
  if (!layout) return fail(std::move(layout.error()));
  Window w;
  w.total = static_cast<int64_t>(layout->messages.size());
  const int64_t limit = std::min(*o.message_limit, kMaxWindowMessages);
  if (o.message_around) {
    if (layout->messages.empty()) return std::optional<Window>();
    auto found = transcripts::find_message_position(db.root, id, *layout, *o.message_around);
    if (!found) return fail(std::move(found.error()));
    if (!*found) return std::optional<Window>();
    w.end = std::min<int64_t>(w.total, static_cast<int64_t>(**found) + limit / 2 + 1);
  } else if (o.message_before) {
    w.end = std::min<int64_t>(w.total, std::max<int64_t>(*o.message_before, 0));
  } else {
    w.end = w.total;
  }
  w.start = std::max<int64_t>(w.end - limit, 0);
  auto read = transcripts::read_transcript_window_with_layout(
      db.root, id, *layout, static_cast<uint64_t>(w.start), static_cast<uint64_t>(w.end - w.start));
  if (!read) return fail(std::move(read.error()));
  w.read = std::move(*read);
  return std::optional<Window>(std::move(w));
}

// Whether the session's transcript file is missing (a file removed, a folder not mounted): such
// a session is answered from its index, which the transcript check leaves as it is.
Result<bool> window_transcript_missing(db::model::Database& db, std::string_view id) {
  auto path = transcripts::path_for(db.root, id, ".jsonl");
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return fail(platform::os_error("stat " + path->string(), errno));
}

// The window of a session answered from its index: every row, in seq order, as its stand-in;
// positions count the rows. None when `message_around` names no row (with a window).
Result<std::optional<Window>> index_window(db::model::Database& db, std::string_view id,
                                           const SessionReadOptions& o) {
  auto rows = db::messages::session_rows(db.conn, id);
  if (!rows) return fail(std::move(rows.error()));
  Window w;
  w.total = static_cast<int64_t>(rows->size());
  w.end = w.total;
  if (o.message_limit && *o.message_limit >= 1) {
    const int64_t limit = std::min(*o.message_limit, kMaxWindowMessages);
    if (o.message_around) {
      auto found = std::find_if(rows->rbegin(), rows->rend(),
                                [&](const auto& r) { return r.id == *o.message_around; });
      if (found == rows->rend()) return std::optional<Window>();
      const int64_t at = static_cast<int64_t>(std::distance(found, rows->rend())) - 1;
      w.end = std::min<int64_t>(w.total, at + limit / 2 + 1);
    } else if (o.message_before) {
      w.end = std::min<int64_t>(w.total, std::max<int64_t>(*o.message_before, 0));
    }
    w.start = std::max<int64_t>(w.end - limit, 0);
  }
  for (int64_t i = w.start; i < w.end; ++i)
    w.read.messages.push_back(stand_in_from_index((*rows)[static_cast<size_t>(i)]));
  return std::optional<Window>(std::move(w));
}

// A damaged line whose message the index holds shows the text the index kept.
Status fill_damaged_from_index(db::model::Database& db, std::string_view id,
                       std::vector<ReadMessage>& records) {
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& entry : records) {
    if (entry.unreadable) ids.push_back(entry.record.id);
  }
  if (ids.empty()) return {};
  auto texts = db::messages::indexed_texts(db.conn, id, ids.dump());
  if (!texts) return fail(std::move(texts.error()));
  for (auto& entry : records) {
    if (!entry.unreadable) continue;
    auto it = texts->find(entry.record.id);
    if (it == texts->end()) continue;
    entry.record.blocks = nlohmann::json::array();
    entry.record.blocks.push_back(nlohmann::json{{"type", "text"}, {"text", it->second}});
  }
  return {};
}

UiMessage convert(transcripts::MessageRecord record, const SessionReadOptions& o) {
  if (o.content_limit) return record_to_ui_for_display(std::move(record), *o.content_limit);
  return record_to_ui(std::move(record));
}

bool is_proposal_tool(const std::optional<std::string>& name) {
  return name && (*name == "SubmitPlan" || *name == "SubmitGoal");
}

}  // namespace

Result<std::optional<SessionDetail>> get_session_with_options(db::model::Database& db,
                                                              std::string_view session_id,
                                                              const SessionReadOptions& o) {
  auto summary = session_summary(db, session_id);
  if (!summary) return fail(std::move(summary.error()));
  if (!*summary) return std::optional<SessionDetail>();

  SessionDetail detail;
  detail.summary = std::move(**summary);
  transcripts::TranscriptRead read;
  auto missing = window_transcript_missing(db, session_id);
  if (!missing) return fail(std::move(missing.error()));
  if (*missing) {
    auto window = index_window(db, session_id, o);
    if (!window) return fail(std::move(window.error()));
    if (!*window) return std::optional<SessionDetail>();
    read = std::move((*window)->read);
    if (o.message_limit && *o.message_limit >= 1) {
      detail.message_start = (*window)->start;
      detail.message_end = (*window)->end;
      detail.has_more_before = (*window)->start > 0;
      detail.has_more_after = (*window)->end < (*window)->total;
    }
  } else if (o.message_limit && *o.message_limit >= 1) {
    auto window = read_window(db, session_id, o);
    if (!window) return fail(std::move(window.error()));
    if (!*window) return std::optional<SessionDetail>();
    read = std::move((*window)->read);
    detail.message_start = (*window)->start;
    detail.message_end = (*window)->end;
    detail.has_more_before = (*window)->start > 0;
    detail.has_more_after = (*window)->end < (*window)->total;
  } else {
    auto whole = transcripts::read_transcript_window(db.root, session_id);
    if (!whole) return fail(std::move(whole.error()));
    read = std::move(*whole);
  }

  if (!o.with_unreadable) read.unreadable.clear();
  auto records = dedupe_read(std::move(read.messages), std::move(read.unreadable));
  TRY(fill_damaged_from_index(db, session_id, records));
  detail.messages.reserve(records.size());
  for (auto& entry : records) {
    transcripts::MessageRecord& record = entry.record;
    std::optional<std::string> full_text;
    if (o.content_limit && o.message_around && record.id == *o.message_around &&
        (record.role == "user" || record.role == "assistant")) {
      full_text = record_index_text(record);
    }
    UiMessage m = convert(std::move(record), o);
    if (full_text) m.content = std::move(*full_text);
    detail.messages.push_back(std::move(m));
  }

  std::vector<std::string> proposal_calls;
  for (const auto& m : detail.messages) {
    if (is_proposal_tool(m.tool_name) && m.tool_call_id) proposal_calls.push_back(*m.tool_call_id);
  }
  if (!proposal_calls.empty()) {
    auto history = plans::repository::history_for_tool_calls(db.conn, session_id, proposal_calls);
    if (!history) return fail(std::move(history.error()));
    detail.plan_history = std::move(*history);
  }

  if (o.message_around) {
    auto focused = std::find_if(detail.messages.begin(), detail.messages.end(),
                                [&](const UiMessage& m) { return m.id == *o.message_around; });
    if (focused != detail.messages.end() && focused->parent_tool_call_id) {
      const std::string call_id = *focused->parent_tool_call_id;
      auto layout = session_layout(db.root, session_id);
      if (!layout) return fail(std::move(layout.error()));
      auto parent = transcripts::read_tool_call(db.root, session_id, layout->messages, call_id);
      if (!parent) return fail(std::move(parent.error()));
      if (*parent) detail.navigation_parent = convert(std::move(**parent), o);
    }
  }

  detail.compactions = std::move(read.compactions);
  if (!detail.compactions.empty()) detail.compaction = detail.compactions.back();
  return std::optional<SessionDetail>(std::move(detail));
}

}  // namespace sessions

#include "sessions/read_window.h"

#include <algorithm>
#include <vector>

#include "sessions/convert.h"
#include "sessions/display.h"
#include "sessions/rows.h"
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
  if (o.message_limit && *o.message_limit >= 1) {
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

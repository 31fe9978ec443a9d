#include "sessions/revisions.h"

#include <algorithm>

#include "db/revisions.h"
#include "sessions/convert.h"
#include "sessions/message_index.h"
#include "sessions/read_window.h"
#include "sessions/rewrite.h"
#include "sessions/rows.h"
#include "sessions/turns.h"
#include "text/uuid.h"
#include "text/whitespace.h"
#include "timestamps.h"
#include "transcripts/replace.h"
#include "sessions/streaming_notes.h"
#include "transcripts/session_layout.h"
#include "transcripts/side_files.h"

namespace sessions {
namespace {

MessageRevisionSummary summary_of(const db::revisions::Row& row) {
  return MessageRevisionSummary{.revision_index = row.revision_index,
                                .is_active = row.is_active,
                                .created_at = db::ms_to_ts(row.created_at),
                                .message_count = row.message_count};
}

std::vector<UiMessage> tail_from(const std::vector<UiMessage>& list, size_t from) {
  return std::vector<UiMessage>(list.begin() + static_cast<std::ptrdiff_t>(from), list.end());
}

// The payload line of a branch: its records and the turns its messages belong to.
Result<transcripts::RevisionRecord> payload(db::model::Database& db, std::string_view session_id,
                                            std::string_view root_user_id, int64_t index,
                                            int64_t created_at,
                                            const std::vector<UiMessage>& messages) {
  transcripts::RevisionRecord line;
  line.root_user_id = std::string(root_user_id);
  line.revision_index = index;
  line.created_at = db::ms_to_ts(created_at);
  line.messages = records_and_texts(messages).records;
  auto turns = owning_turns_for(db, session_id, messages);
  if (!turns) return fail(std::move(turns.error()));
  line.turns = std::move(*turns);
  return line;
}

}  // namespace

json::Value to_json(const MessageRevisionSummary& s) {
  return json::Value{{"revisionIndex", s.revision_index},
                     {"isActive", s.is_active},
                     {"createdAt", s.created_at},
                     {"messageCount", s.message_count}};
}

json::Value to_json(const ActiveRevisionSave& s) {
  return json::Value{{"rootUserId", s.root_user_id},
                     {"revisionCount", s.revision_count},
                     {"activeRevision", s.active_revision},
                     {"archived", s.archived},
                     {"root", to_json(s.root)}};
}

Result<std::optional<std::vector<UiMessage>>> live_messages(db::model::Database& db,
                                                            std::string_view session_id) {
  SessionReadOptions options;
  options.with_unreadable = false;
  auto detail = get_session_with_options(db, session_id, options);
  if (!detail) return fail(std::move(detail.error()));
  if (!*detail) return std::optional<std::vector<UiMessage>>();
  return std::optional<std::vector<UiMessage>>(std::move((*detail)->messages));
}

std::optional<size_t> find_root_head(const std::vector<UiMessage>& messages,
                                     std::string_view root_user_id, size_t from) {
  for (size_t i = from; i < messages.size(); ++i) {
    if (messages[i].id == root_user_id) return i;
  }
  for (size_t i = from; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (m.role == "user" && m.revision_root_id && *m.revision_root_id == root_user_id) return i;
  }
  return std::nullopt;
}

namespace {

// One operation of this file as a change of its own.
template <class F>
auto as_own_change(db::model::Database& db, std::string_view session_id, F&& body)
    -> decltype(body(std::declval<SessionChange&>())) {
  auto change = SessionChange::begin(db, session_id);
  if (!change) return fail(std::move(change.error()));
  auto out = body(*change);
  if (!out) return out;
  TRY(change->commit());
  return out;
}

}  // namespace

Result<MessageRevisionSummary> save_message_revision(SessionChange& change,
                                                     std::string_view session_id,
                                                     std::string_view root_user_id,
                                                     const std::vector<UiMessage>& messages,
                                                     bool make_active) {
  db::model::Database& db = change.db();
  if (text::trim(root_user_id).empty()) return fail_text("rootUserId required");
  if (messages.empty()) return fail_text("messages required");
  // A failed lookup is returned rather than guessed: a guessed index could append a payload line
  // that overrides a stored revision.
  auto index = db::revisions::next_index(db.conn, session_id, root_user_id);
  if (!index) return fail(std::move(index.error()));
  const int64_t now = db::now_ms();
  auto line = payload(db, session_id, root_user_id, *index, now, messages);
  if (!line) return fail(std::move(line.error()));
  // The payload line goes first; when the row cannot follow, the change cuts it off again.
  auto appended = transcripts::append_revision(db.root, session_id, *line);
  if (!appended) return fail(std::move(appended.error()));
  change.hold(std::move(*appended));

  if (make_active) TRY(db::revisions::clear_active(db.conn, session_id, root_user_id));
  const std::string id = text::new_uuid_v4();
  const int64_t count = static_cast<int64_t>(messages.size());
  TRY(db::revisions::insert(db.conn, {.id = id,
                                      .session_id = session_id,
                                      .root_user_id = root_user_id,
                                      .revision_index = *index,
                                      .is_active = make_active,
                                      .message_count = count,
                                      .created_at = now}));
  return summary_of({.revision_index = *index,
                     .is_active = make_active,
                     .created_at = now,
                     .message_count = count});
}

Result<MessageRevisionSummary> save_message_revision(db::model::Database& db,
                                                     std::string_view session_id,
                                                     std::string_view root_user_id,
                                                     const std::vector<UiMessage>& messages,
                                                     bool make_active) {
  return as_own_change(db, session_id, [&](SessionChange& change) {
    return save_message_revision(change, session_id, root_user_id, messages, make_active);
  });
}

Result<MessageRevisionSummary> refresh_message_revision(SessionChange& change,
                                                        std::string_view session_id,
                                                        std::string_view root_user_id,
                                                        int64_t revision_index,
                                                        const std::vector<UiMessage>& messages) {
  db::model::Database& db = change.db();
  if (messages.empty()) return fail_text("messages required");
  auto row = db::revisions::find(db.conn, session_id, root_user_id, revision_index);
  if (!row) return fail(std::move(row.error()));
  if (!*row) return fail_text("revision not found");
  auto line = payload(db, session_id, root_user_id, revision_index, (*row)->created_at, messages);
  if (!line) return fail(std::move(line.error()));
  // The newer payload overrides the stored one only together with its count.
  auto appended = transcripts::append_revision(db.root, session_id, *line);
  if (!appended) return fail(std::move(appended.error()));
  change.hold(std::move(*appended));
  const int64_t count = static_cast<int64_t>(messages.size());
  TRY(db::revisions::set_message_count(db.conn, session_id, root_user_id, revision_index, count));
  db::revisions::Row out = **row;
  out.message_count = count;
  return summary_of(out);
}

Result<MessageRevisionSummary> refresh_message_revision(db::model::Database& db,
                                                        std::string_view session_id,
                                                        std::string_view root_user_id,
                                                        int64_t revision_index,
                                                        const std::vector<UiMessage>& messages) {
  return as_own_change(db, session_id, [&](SessionChange& change) {
    return refresh_message_revision(change, session_id, root_user_id, revision_index, messages);
  });
}

Result<MessageRevisionSummary> save_live_branch_revision(SessionChange& change,
                                                         std::string_view session_id,
                                                         std::string_view root_user_id,
                                                         int64_t revision_index,
                                                         int64_t message_count) {
  db::model::Database& db = change.db();
  auto row = db::revisions::find(db.conn, session_id, root_user_id, revision_index);
  if (!row) return fail(std::move(row.error()));
  const bool existed = row->has_value();
  db::revisions::Row out = existed ? **row
                                   : db::revisions::Row{.revision_index = revision_index,
                                                        .is_active = true,
                                                        .created_at = db::now_ms()};
  out.message_count = message_count;
  transcripts::LiveRevisionRecord line{.root_user_id = std::string(root_user_id),
                                       .revision_index = revision_index,
                                       .created_at = db::ms_to_ts(out.created_at)};
  auto appended = transcripts::append_live_revision(db.root, session_id, line);
  if (!appended) return fail(std::move(appended.error()));
  change.hold(std::move(*appended));
  if (existed) {
    TRY(db::revisions::set_message_count(db.conn, session_id, root_user_id, revision_index,
                                         message_count));
  } else {
    TRY(db::revisions::clear_active(db.conn, session_id, root_user_id));
    const std::string id = text::new_uuid_v4();
    TRY(db::revisions::insert(db.conn, {.id = id,
                                        .session_id = session_id,
                                        .root_user_id = root_user_id,
                                        .revision_index = revision_index,
                                        .is_active = true,
                                        .message_count = message_count,
                                        .created_at = out.created_at}));
  }
  return summary_of(out);
}

Result<MessageRevisionSummary> save_live_branch_revision(db::model::Database& db,
                                                         std::string_view session_id,
                                                         std::string_view root_user_id,
                                                         int64_t revision_index,
                                                         int64_t message_count) {
  return as_own_change(db, session_id, [&](SessionChange& change) {
    return save_live_branch_revision(change, session_id, root_user_id, revision_index,
                                     message_count);
  });
}

Result<std::optional<ActiveRevisionSave>> save_active_branch_revision(db::model::Database& db,
                                                                      std::string_view session_id) {
  auto live = live_messages(db, session_id);
  if (!live) return fail(std::move(live.error()));
  if (!*live) return std::optional<ActiveRevisionSave>();
  auto& messages = **live;
  std::optional<size_t> at;
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "user" && messages[i].revision_count) {
      at = i;
      break;
    }
  }
  if (!at) return std::optional<ActiveRevisionSave>();
  UiMessage root_message = messages[*at];
  const int64_t n = static_cast<int64_t>(messages.size() - *at);
  const std::string root = root_message.revision_root_id.value_or(root_message.id);

  auto stored = list_message_revisions(db, session_id, root);
  if (!stored) return fail(std::move(stored.error()));
  int64_t active = root_message.active_revision.value_or(0);
  const bool known = std::any_of(stored->begin(), stored->end(),
                                 [&](const auto& r) { return r.revision_index == active; });
  bool archived = false;
  if (!known) {
    int64_t largest = 0;
    for (const auto& r : *stored) largest = std::max(largest, r.revision_index);
    active = largest + 1;
    archived = true;
  }
  // The row commits only together with the root's updated line, so a failure of either leaves
  // both as they were.
  auto change = SessionChange::begin(db, session_id);
  if (!change) return fail(std::move(change.error()));
  if (auto s = save_live_branch_revision(*change, session_id, root, active, n); !s)
    return fail(std::move(s.error()));

  auto again = list_message_revisions(db, session_id, root);
  if (!again) return fail(std::move(again.error()));
  const int64_t count = static_cast<int64_t>(again->size());
  root_message.revision_root_id = root;
  root_message.revision_count = count;
  root_message.active_revision = active;
  invalidate_transcript_layout(session_id);
  auto converted = ui_to_record(root_message);
  auto updated = transcripts::update_message_undoable(db.root, session_id, converted.record);
  if (!updated) return fail(std::move(updated.error()));
  if (updated->undo) TRY(change->hold(std::move(*updated->undo)));
  TRY(change->commit());
  return std::optional<ActiveRevisionSave>(ActiveRevisionSave{.root_user_id = root,
                                                              .revision_count = count,
                                                              .active_revision = active,
                                                              .archived = archived,
                                                              .root = std::move(root_message)});
}

Result<std::vector<MessageRevisionSummary>> list_message_revisions(db::model::Database& db,
                                                                   std::string_view session_id,
                                                                   std::string_view root_user_id) {
  auto rows = db::revisions::list(db.conn, session_id, root_user_id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<MessageRevisionSummary> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(summary_of(r));
  return out;
}

Result<std::optional<size_t>> archive_live_branch(SessionChange& change,
                                                  std::string_view session_id,
                                                  std::string_view root_user_id,
                                                  const std::vector<UiMessage>& live) {
  db::model::Database& db = change.db();
  auto head = find_root_head(live, root_user_id);
  if (!head) return std::optional<size_t>();
  auto stored = list_message_revisions(db, session_id, root_user_id);
  if (!stored) return fail(std::move(stored.error()));
  std::optional<int64_t> refresh;
  const int64_t shown = live[*head].active_revision.value_or(0);
  for (const auto& r : *stored) {
    if (shown > 0 ? r.revision_index == shown : r.is_active) {
      refresh = r.revision_index;
      break;
    }
  }
  const auto branch = tail_from(live, *head);
  if (refresh) {
    auto s = refresh_message_revision(change, session_id, root_user_id, *refresh, branch);
    if (!s) return fail(std::move(s.error()));
  } else {
    auto s = save_message_revision(change, session_id, root_user_id, branch, true);
    if (!s) return fail(std::move(s.error()));
  }
  return head;
}

Result<std::vector<std::string>> dropped_revision_roots(db::model::Database& db,
                                                        std::string_view session_id,
                                                        const std::vector<UiMessage>& messages,
                                                        const std::vector<std::string>& keep) {
  auto roots = db::revisions::roots(db.conn, session_id);
  if (!roots) return fail(std::move(roots.error()));
  std::vector<std::string> out;
  for (auto& root : *roots) {
    if (std::find(keep.begin(), keep.end(), root) != keep.end()) continue;
    if (find_root_head(messages, root)) continue;
    out.push_back(std::move(root));
  }
  return out;
}

Status archive_dropped_live_branches(SessionChange& change, std::string_view session_id,
                                     const std::vector<UiMessage>& old_messages,
                                     const std::vector<UiMessage>& new_messages,
                                     const std::vector<std::string>& keep) {
  auto dropped = dropped_revision_roots(change.db(), session_id, new_messages, keep);
  if (!dropped) return fail(std::move(dropped.error()));
  for (const auto& root : *dropped) {
    if (auto s = archive_live_branch(change, session_id, root, old_messages); !s)
      return fail(std::move(s.error()));
  }
  return {};
}

Result<std::vector<UiMessage>> activate_message_revision(db::model::Database& db,
                                                         std::string_view session_id,
                                                         std::string_view root_user_id,
                                                         int64_t revision_index,
                                                         const std::vector<UiMessage>& prefix) {
  auto created_at = session_created_at(db, session_id);
  if (!created_at) return fail(std::move(created_at.error()));
  auto exists = db::revisions::count_index(db.conn, session_id, root_user_id, revision_index);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists <= 0) return fail_text("revision not found");
  auto live_read = live_messages(db, session_id);
  if (!live_read) return fail(std::move(live_read.error()));
  const std::vector<UiMessage> live = live_read->value_or(std::vector<UiMessage>{});

  // The live branch starts at the root's head; archiving it (below) keeps it there.
  const std::optional<size_t> head = find_root_head(live, root_user_id);
  std::vector<UiMessage> next =
      head ? std::vector<UiMessage>(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(*head))
           : prefix;
  const size_t prefix_end = next.size();

  auto line = transcripts::read_revision(db.root, session_id, root_user_id, revision_index);
  if (!line) return fail(std::move(line.error()));
  if (!*line) return fail_text("revision payload missing from revisions file");
  std::map<std::string, std::string> extra_turns;
  if (!(*line)->is_live()) {
    auto& record = std::get<transcripts::RevisionRecord>((*line)->record);
    for (auto& r : record.messages) next.push_back(record_to_ui(std::move(r)));
    extra_turns = std::move(record.turns);
  } else {
    const auto& marker = std::get<transcripts::LiveRevisionRecord>((*line)->record);
    if (marker.root_user_id != root_user_id || marker.revision_index != revision_index) {
      return fail_text("revision payload names " + marker.root_user_id + "/" +
                       std::to_string(marker.revision_index) + " not " + std::string(root_user_id) +
                       "/" + std::to_string(revision_index));
    }
    if (!head) {
      return fail_text("revision payload missing from transcript for " + std::string(root_user_id));
    }
    for (size_t i = *head; i < live.size(); ++i) next.push_back(live[i]);
  }

  // From here on one change: archives, the new transcript and the index commit together.
  TRY(note_if_streaming(db, session_id, next));
  auto change = SessionChange::begin(db, session_id);
  if (!change) return fail(std::move(change.error()));
  auto archived = archive_live_branch(*change, session_id, root_user_id, live);
  if (!archived) return fail(std::move(archived.error()));

  auto count = db::revisions::count(db.conn, session_id, root_user_id);
  if (!count) return fail(std::move(count.error()));
  std::optional<size_t> new_head;
  for (size_t i = 0; i < next.size(); ++i) {
    if (next[i].id == root_user_id) {
      new_head = i;
      break;
    }
  }
  if (!new_head) {
    for (size_t i = prefix_end; i < next.size(); ++i) {
      if (next[i].role == "user") {
        new_head = i;
        break;
      }
    }
  }
  if (new_head) {
    auto& m = next[*new_head];
    m.revision_root_id = std::string(root_user_id);
    m.revision_count = *count;
    m.active_revision = revision_index;
  }

  const auto converted = records_and_texts(next);
  TRY(check_indexable(db, session_id, converted.records));
  const std::vector<std::string> keep{std::string(root_user_id)};
  TRY(archive_dropped_live_branches(*change, session_id, live, next, keep));
  TRY(rewrite_transcript_body(*change, session_id, *created_at, converted, extra_turns,
                              ActiveMark{std::string(root_user_id), revision_index}));
  TRY(change->commit());
  return next;
}

}  // namespace sessions

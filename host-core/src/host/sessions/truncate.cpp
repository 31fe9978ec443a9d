#include "sessions/truncate.h"

#include <algorithm>

#include "sessions/read_window.h"
#include "sessions/revisions.h"
#include "sessions/rewrite.h"
#include "sessions/session_change.h"
#include "sessions/streaming_notes.h"
#include "sessions/turns.h"
#include "text/whitespace.h"
#include "transcripts/side_files.h"

namespace sessions {

json::Value to_json(const TruncateRevisionMeta& m) {
  return json::Value{{"rootUserId", m.root_user_id},
                     {"revisionCount", m.revision_count},
                     {"activeRevision", m.active_revision}};
}

json::Value to_json(const TruncateFromResult& r) {
  return json::Value{
      {"ok", r.ok},
      {"keptCount", r.kept_count},
      {"discardedCount", r.discarded_count},
      {"abortedTurnId", r.aborted_turn_id ? json::Value(*r.aborted_turn_id) : json::Value()},
      {"revision", r.revision ? to_json(*r.revision) : json::Value()}};
}

Result<TruncateFromResult> truncate_from(db::model::Database& db, std::string_view session_id,
                                         const std::optional<std::string>& from_message_id,
                                         std::optional<int64_t> truncate_before) {
  // Positions and ids are those the reads show: a damaged message line counts, in its place, as
  // the stand-in they answer for it.
  SessionReadOptions shown;
  auto read = get_session_with_options(db, session_id, shown);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return fail("NOT_FOUND", "session not found");
  const std::vector<UiMessage>& messages = (*read)->messages;
  const size_t n = messages.size();

  size_t cut = 0;
  std::string_view from = from_message_id ? text::trim(*from_message_id) : std::string_view();
  if (!from.empty()) {
    auto it = std::find_if(messages.begin(), messages.end(),
                           [&](const UiMessage& m) { return m.id == from; });
    if (it == messages.end()) {
      return fail("NOT_FOUND", "truncateFromMessageId is not in this session");
    }
    cut = static_cast<size_t>(it - messages.begin());
  } else {
    if (!truncate_before) {
      return fail("INVALID_PARAMS", "fromMessageId or truncateBefore required");
    }
    if (*truncate_before < 0) {
      return fail("INVALID_PARAMS", "truncateBefore must be non-negative");
    }
    cut = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(*truncate_before), n));
  }
  if (cut < n && messages[cut].session_message) {
    return fail("PERMISSION_DENIED", "session messages cannot be edited or regenerated");
  }

  TruncateFromResult out;
  auto aborted = abort_running_turn(db, session_id);
  if (!aborted) return fail(std::move(aborted.error()));
  out.aborted_turn_id = std::move(*aborted);
  out.kept_count = static_cast<int64_t>(cut);
  out.discarded_count = static_cast<int64_t>(n - cut);

  const std::vector<UiMessage> kept(messages.begin(),
                                    messages.begin() + static_cast<std::ptrdiff_t>(cut));
  // The revision of the cut messages, the new transcript and its index are one change: an error
  // answer leaves no revision behind and the transcript as it was.
  TRY(note_if_streaming(db, session_id, kept));
  auto change = SessionChange::begin(db, session_id);
  if (!change) return fail(std::move(change.error()));
  std::vector<std::string> keep;
  if (cut < n) {
    // A stand-in is no message to store in a revision: the damaged line it stands for stays in
    // the earlier transcript, which the rewrite keeps aside.
    std::vector<UiMessage> discarded;
    for (size_t i = cut; i < n; ++i) {
      if (!is_unreadable_stand_in(messages[i])) discarded.push_back(messages[i]);
    }
    const UiMessage* user = nullptr;
    for (const auto& m : discarded) {
      if (m.role == "user" && !text::trim(m.id).empty()) {
        user = &m;
        break;
      }
    }
    if (user) {
      std::string root;
      if (user->revision_root_id && !text::trim(*user->revision_root_id).empty()) {
        root = std::string(text::trim(*user->revision_root_id));
      } else {
        root = std::string(text::trim(user->id));
      }
      auto stored = list_message_revisions(db, session_id, root);
      if (!stored) return fail(std::move(stored.error()));
      const int64_t shown = user->active_revision.value_or(0);
      std::optional<int64_t> refresh;
      for (const auto& r : *stored) {
        if (shown > 0 ? r.revision_index == shown : r.is_active) {
          refresh = r.revision_index;
          break;
        }
      }
      if (refresh) {
        auto s = refresh_message_revision(*change, session_id, root, *refresh, discarded);
        if (!s) return fail(std::move(s.error()));
      } else {
        auto s = save_message_revision(*change, session_id, root, discarded, false);
        if (!s) return fail(std::move(s.error()));
      }
      auto again = list_message_revisions(db, session_id, root);
      if (!again) return fail(std::move(again.error()));
      // The reply the agent is about to give becomes the newest, active revision.
      const int64_t next = static_cast<int64_t>(again->size()) + 1;
      out.revision = TruncateRevisionMeta{root, next, next};
      keep.push_back(std::move(root));
    }
  }

  TRY(rewrite_transcript(*change, session_id, kept, keep));
  TRY(change->commit());
  // The checkpoint belonged to the cut reply; a leftover is swept by recovery later.
  (void)transcripts::remove_inflight(db.root, session_id);
  return out;
}

}  // namespace sessions

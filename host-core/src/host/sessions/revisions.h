// Revisions of a reply: the alternative branches that followed one user message (the root).
//
// When the user edits a prompt or asks for a reply again, the branch being replaced is stored as
// a revision of its root, numbered 1, 2, 3, ... within the root; at most one revision of a root
// is active, the one the live transcript shows. Three places hold them:
//   - rows of `message_revisions` (db/revisions.h): which revisions exist, their numbers, which
//     one is active, their message counts; the rows are the authority;
//   - the revisions side file (transcripts/side_files.h): a `revision` line holds an archived
//     branch (its records and the turns of its messages); a `revision_live` line says the branch
//     is the one in the live transcript; for a (root, index) the last line counts;
//   - the markers revisionRootId, revisionCount and activeRevision on the live root message.
//
// Head of a root in a message list: the message whose id is the root, else the first user
// message whose revisionRootId is the root. A user message heads revisions of its
// revisionRootId when set, else of its own id.
//
// Order of work: payload lines are appended before the rows change, and each operation is one
// SessionChange (session_change.h): a failed row step, or a failed commit, cuts the lines off
// again, and an error answer leaves files and rows as they were. The forms taking a
// SessionChange are parts of a caller's change (truncation, replacement, activation), which
// commits or undoes them with the rest.
//
// Failures: "rootUserId required", "messages required", "revision not found", "revision payload
// missing from revisions file", "revision payload names <root>/<index> not <root>/<index>",
// "revision payload missing from transcript for <root>", "session not found: <id>", storage and
// transcript errors.
//
// Thread safety: runs under the application state lock on the one connection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"
#include "json/reader.h"
#include "sessions/records.h"
#include "sessions/session_change.h"

namespace sessions {

// One stored revision as the desktop sees it.
struct MessageRevisionSummary {
  int64_t revision_index = 0;  // "revisionIndex"
  bool is_active = false;      // "isActive"
  std::string created_at;      // "createdAt", RFC 3339 with milliseconds and Z
  int64_t message_count = 0;   // "messageCount"

  bool operator==(const MessageRevisionSummary&) const = default;
};

// What session.saveActiveRevision registered.
struct ActiveRevisionSave {
  std::string root_user_id;     // "rootUserId"
  int64_t revision_count = 0;   // "revisionCount"
  int64_t active_revision = 0;  // "activeRevision"
  bool archived = false;        // a new row was made for the live branch
  UiMessage root;               // the root message with its updated markers
};

json::Value to_json(const MessageRevisionSummary& s);
json::Value to_json(const ActiveRevisionSave& s);

// Stores `messages` as a new revision of the root (index = largest + 1); with `make_active` it
// becomes the root's only active one, else the flags stay. The root must not be blank after
// trimming (it is stored untrimmed); the list must not be empty. A failure of the next-index
// query is returned (never guessed), so no payload line can override a stored revision.
Result<MessageRevisionSummary> save_message_revision(db::model::Database& db,
                                                     std::string_view session_id,
                                                     std::string_view root_user_id,
                                                     const std::vector<UiMessage>& messages,
                                                     bool make_active);
Result<MessageRevisionSummary> save_message_revision(SessionChange& change,
                                                     std::string_view session_id,
                                                     std::string_view root_user_id,
                                                     const std::vector<UiMessage>& messages,
                                                     bool make_active);

// Rewrites the payload of an existing revision (same index, the row's own creation time) and its
// message count; the flag stays. "revision not found" when there is no row.
Result<MessageRevisionSummary> refresh_message_revision(db::model::Database& db,
                                                        std::string_view session_id,
                                                        std::string_view root_user_id,
                                                        int64_t revision_index,
                                                        const std::vector<UiMessage>& messages);
Result<MessageRevisionSummary> refresh_message_revision(SessionChange& change,
                                                        std::string_view session_id,
                                                        std::string_view root_user_id,
                                                        int64_t revision_index,
                                                        const std::vector<UiMessage>& messages);

// Registers the live branch as revision `revision_index` of the root: an existing row gets the
// count; otherwise a new active row is made (the root's other rows lose the flag).
Result<MessageRevisionSummary> save_live_branch_revision(db::model::Database& db,
                                                         std::string_view session_id,
                                                         std::string_view root_user_id,
                                                         int64_t revision_index,
                                                         int64_t message_count);
Result<MessageRevisionSummary> save_live_branch_revision(SessionChange& change,
                                                         std::string_view session_id,
                                                         std::string_view root_user_id,
                                                         int64_t revision_index,
                                                         int64_t message_count);

// Registers the live branch of the last user message that carries revisionCount and writes the
// updated markers back into the transcript, as one change (the row commits only with the line).
// None when the session is missing or deleted or no
// user message carries revisionCount.
Result<std::optional<ActiveRevisionSave>> save_active_branch_revision(db::model::Database& db,
                                                                      std::string_view session_id);

// The root's revisions by index ascending (empty for an unknown session or root).
Result<std::vector<MessageRevisionSummary>> list_message_revisions(db::model::Database& db,
                                                                   std::string_view session_id,
                                                                   std::string_view root_user_id);

// Makes revision `revision_index` of the root the live branch and returns the new live list:
// the live branch is archived first, then the transcript holds the prefix (the live messages
// before the root's head, else `prefix`) followed by the revision's messages, and that row
// becomes the only active one. One change: nothing changes when any step fails.
Result<std::vector<UiMessage>> activate_message_revision(db::model::Database& db,
                                                         std::string_view session_id,
                                                         std::string_view root_user_id,
                                                         int64_t revision_index,
                                                         const std::vector<UiMessage>& prefix);

// The position of the root's head in `messages`, or none.
std::optional<size_t> find_root_head(const std::vector<UiMessage>& messages,
                                     std::string_view root_user_id, size_t from = 0);

// Stores the live branch of the root (from its head to the end of `live`) before it is
// replaced: refreshes the revision the head shows (or the active one when the head shows none),
// else saves a new active revision. Returns the head's position; none (nothing written) when the
// root has no head in `live`.
Result<std::optional<size_t>> archive_live_branch(SessionChange& change,
                                                  std::string_view session_id,
                                                  std::string_view root_user_id,
                                                  const std::vector<UiMessage>& live);

// The roots with stored revisions that neither are in `keep` nor have a head in `messages`.
Result<std::vector<std::string>> dropped_revision_roots(db::model::Database& db,
                                                        std::string_view session_id,
                                                        const std::vector<UiMessage>& messages,
                                                        const std::vector<std::string>& keep);

// archive_live_branch against `old_messages` for every root that `new_messages` drops; the first
// failure ends it.
Status archive_dropped_live_branches(SessionChange& change, std::string_view session_id,
                                     const std::vector<UiMessage>& old_messages,
                                     const std::vector<UiMessage>& new_messages,
                                     const std::vector<std::string>& keep);

// The whole live message list of a session, without stand-ins for damaged message lines (a
// rewrite built from it keeps the earlier file aside instead); none for a missing or deleted
// session.
Result<std::optional<std::vector<UiMessage>>> live_messages(db::model::Database& db,
                                                            std::string_view session_id);

}  // namespace sessions

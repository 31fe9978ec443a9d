// Reading a session for the desktop: its summary with a window of its messages converted for
// display, the plan history of the proposals in that window, its compactions, the navigation
// parent of a focused message, and the paging facts.
//
// Window positions count the transcript's message lines from 0 in file order, as its layout
// lists them: a message updated by appending it again counts once per line. A damaged message
// line (not UTF-8, or a record its reader rejects) is a message like any other: it counts in the
// window, a read answers it in its place as a message with `status` "unreadable" (its id, and its
// role and createdAt as far as they can be read, empty content), and `message_around` finds it,
// so the row's messageCount, the window's paging, the whole read and search agree about it. Windows
// are read by seeking to the cached line offsets (sessions::session_layout), so a window of at most
// 1000 lines costs the same at any depth of a long transcript.
//
// Thread safety: runs while the caller holds the application state's lock; the layout cache has
// its own mutex (transcripts/session_layout.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/model.h"
#include "error.h"
#include "sessions/records.h"

namespace sessions {

inline constexpr int64_t kMaxWindowMessages = 1000;

struct SessionReadOptions {
  // Window size; a window is read only when this is at least 1; above 1000 counts as 1000.
  std::optional<int64_t> message_limit = std::nullopt;
  // The window ends before this position (exclusive); negative counts as 0.
  std::optional<int64_t> message_before = std::nullopt;
  // The window is placed so that up to limit / 2 messages follow this message.
  std::optional<std::string> message_around = std::nullopt;
  // Character budget of the display conversion (display.h).
  std::optional<uint64_t> content_limit = std::nullopt;
  // Whether damaged message lines are answered in their place as "unreadable" messages. Readers
  // that show the session want them; a rewrite built from the messages must not write such a
  // stand-in back as if it were the message (the rewrite keeps the earlier file aside instead).
  bool with_unreadable = true;
};

// The session's detail; none when the session does not exist or is deleted, and none when
// `message_around` names no message line of the transcript (with a window). Without a window the
// whole transcript is read and the four paging fields stay absent. Repeated ids collapse to one
// message at the position of the first line with the content of the last. With a content limit
// and `message_around`, a focused user or assistant message keeps its whole index text as
// content. The plan-history statement runs once, and only when the window holds a SubmitPlan or
// SubmitGoal tool message. Failures of the summary query, the layout, the transcript reads, the
// plan history and the tool-call lookup are returned.
Result<std::optional<SessionDetail>> get_session_with_options(db::model::Database& db,
                                                              std::string_view session_id,
                                                              const SessionReadOptions& options);

}  // namespace sessions

// Read-only views of agent sessions for collaboration between them.
//
// A sending session uses these to choose whom to address and to learn how a request went: the
// agent sessions that exist (`list`), a session's status word (`status`), its model
// (`model_fields`), who created a worker and which workers a session created (`creator`,
// `created_sessions`), which ids still name live sessions (`available_sessions`), what became of
// a message (`result`) and one session's summary (`summary`, summary.cpp).
//
// Every object is a JSON map (keys in ascending byte order); optional keys are left out, never
// null. Session reference: {"available", "sessionId", "title"}; `title` is the id when the title
// is empty or the row is gone.
//
// Nothing here writes or opens a transaction: the caller's application state lock keeps the
// several queries of one call consistent. Failures are texts beginning with a code word, or the
// storage layer's text.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/collaboration_messages.h"
#include "db/model.h"
#include "error.h"

namespace session_collaboration::projections {

struct SessionRef {
  std::string session_id;
  std::string title;
  bool available = false;
};
nlohmann::json to_json(const SessionRef& ref);

struct ModelFields {
  std::optional<std::string> model_key;      // "<provider id>/<model id>" when both are non-empty
  std::optional<std::string> provider_name;  // the providers row's name
  std::optional<std::string> model_name;     // the models row's display name, else the model id
};
// The one model rule, from the session's ids and the joined names (each may be missing).
ModelFields model_rule(const std::optional<std::string>& provider_id,
                       const std::optional<std::string>& model_id,
                       const std::optional<std::string>& provider_name,
                       const std::optional<std::string>& display_name);

inline constexpr int64_t kCreatedSessionsLimit = 8;
inline constexpr int64_t kListLimit = 100;
inline constexpr size_t kSessionIdMax = 256;

// The live workers the session created, newest link first (larger worker id first on ties), at
// most 8.
Result<std::vector<SessionRef>> created_sessions(db::model::Database& db,
                                                 std::string_view session_id);
// The ids among `ids` that name live sessions; no query when no id is non-empty.
Result<std::set<std::string>> available_sessions(db::model::Database& db,
                                                 const std::vector<std::string>& ids);
// The creator of a worker session; none when the session is not a worker.
Result<std::optional<SessionRef>> creator(db::model::Database& db, std::string_view session_id);
// The session's collaboration status word (idle, running, completed, failed, cancelled, or the
// status of its most relevant incoming message).
Result<std::string> status(db::model::Database& db, std::string_view session_id);
// The session's model values; a missing session row is a failure.
Result<ModelFields> model_fields(db::model::Database& db, std::string_view session_id);
// {"sessions": [...]}: the 100 most recently updated live agent-mode sessions.
Result<nlohmann::json> list(db::model::Database& db);
// {"message": <message or null>, "ready": bool} for `session.collaboration.result`. Failures:
// the `sessionId` parameter texts, "NOT_FOUND: session <id>", "NOT_FOUND: session message",
// "NOT_FOUND: message for session".
Result<nlohmann::json> result(db::model::Database& db, const nlohmann::json& params);
// The summary of one session for `session.collaboration.status` (summary.cpp). Fails with
// "NOT_FOUND: session <id>" for a missing or deleted session.
Result<nlohmann::json> summary(db::model::Database& db, std::string_view session_id);

// ---- shared with summary.cpp ----
struct LatestTurn {
  std::string id;
  std::string status;
};
// The latest turn of the session (prepared per call).
Result<std::optional<LatestTurn>> latest_turn(db::model::Database& db, std::string_view session_id);
// The most relevant incoming message: running first, then queued, then the newest.
Result<std::optional<repository::Message>> relevant_incoming(db::model::Database& db,
                                                             std::string_view session_id);
// The status word from the latest turn and the most relevant incoming message.
std::string status_word(const std::optional<LatestTurn>& turn,
                        const std::optional<repository::Message>& message);

}  // namespace session_collaboration::projections

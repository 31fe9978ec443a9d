// Todos: each session's checklist, which the agent replaces whole with TodoWrite during a
// running turn and the desktop reads beside the conversation.
//
// Table `session_todo` holds one row per item (session_id, position 0..49, content, status,
// priority, updated_at); the schema repeats the item rules as checks and lets one row per
// session be "in_progress". `sessions.todo_revision` rises by one on every replacement (also an
// identical or empty list) and `sessions.todo_updated_at` holds its time (null until the first).
// A replacement is one transaction: a refusal or an error leaves rows, revision and time as
// they were.
//
// Thread safety: none of its own; the functions run on the database's one connection, reached
// under the application state's lock.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.h"
#include "error.h"

namespace todos {

inline constexpr size_t kMaxItems = 50;
inline constexpr size_t kMaxContentChars = 500;

struct TodoItem {
  std::string content;   // trimmed, 1..500 Unicode scalar values, no NUL
  std::string status;    // "pending", "in_progress", "completed" or "cancelled"
  std::string priority;  // "high", "medium" or "low"

  bool operator==(const TodoItem&) const = default;
};

struct TodoSnapshot {
  std::string session_id;
  std::vector<TodoItem> todos;
  int64_t revision = 0;
  int64_t updated_at = 0;  // milliseconds; 0 when never written

  // A generic value (keys sorted): sessionId, todos, revision, updatedAt.
  nlohmann::json to_json() const;
};

struct NormalizedTodos {
  std::vector<TodoItem> items;
  std::vector<std::string> warnings;
};

enum class Refusal { kSessionMissing, kNotAgentMode, kNoTurn, kTurnNotRunning };

// Validates TodoWrite arguments; the first failure's text is the error (for the model).
Result<NormalizedTodos> normalize_input(const nlohmann::json& args);

// Replaces the session's list when the session is live, in agent mode, and `turn_id` names its
// running turn. A database error (the commit's included) is an error.
Result<std::variant<TodoSnapshot, Refusal>> replace_for_turn(db::Connection& conn,
                                                              std::string_view session_id,
                                                              const std::optional<std::string>& turn_id,
                                                              const std::vector<TodoItem>& items);

// The live session's list, revision and time, read consistently; none when there is no such
// live session.
Result<std::optional<TodoSnapshot>> get(db::Connection& conn, std::string_view session_id);

}  // namespace todos

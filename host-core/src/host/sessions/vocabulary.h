// The session vocabularies: session mode, thinking level, session permission mode and titles.
//
// Modes: "agent", "plan" and "goal" ("plan" and "goal" are the contract modes). Thinking levels,
// in this order: off, minimal, low, medium, high, xhigh, max, omit. Permission modes, in this
// order: inherit, ask, accept-edits, auto. Every comparison is byte for byte (case matters).
// A title counts as a default title when, trimmed of white space, it is empty or one of "New
// task", "New chat", "新对话", "新建任务"; listing replaces such titles (rows.h).
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace sessions {

inline constexpr std::string_view kNewSessionTitle = "New task";
inline constexpr size_t kMaxTitleChars = 80;

// Exactly "plan" or "chat" gives "plan", exactly "goal" gives "goal"; anything else (none, "",
// "Plan", " goal") gives "agent".
std::string normalize_mode(std::optional<std::string_view> mode);
// True for exactly "plan" or "goal".
bool is_contract_mode(std::string_view mode);

bool is_valid_thinking_level(std::string_view level);
// "thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit".
Status validate_thinking_level(std::string_view level);
bool is_valid_permission_mode(std::string_view mode);
// "permissionMode must be one of inherit, ask, accept-edits, auto".
Status validate_permission_mode(std::string_view mode);

// "off" and "inherit".
std::string default_thinking_level();
std::string default_permission_mode();

// The title trimmed of white space. Fails with "session title must not be empty" or "session
// title must be at most 80 characters" (characters are Unicode scalar values).
Result<std::string> normalize_session_title(std::string_view title);

bool is_default_title(std::string_view title);

// The title derived from a first user message: its words (split at runs of white space, line
// feeds included) joined by one blank, cut to 48 characters with "…" appended when longer.
// Empty when the text has no words.
std::string derive_title(std::string_view text);

}  // namespace sessions

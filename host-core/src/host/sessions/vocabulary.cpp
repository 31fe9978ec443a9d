#include "sessions/vocabulary.h"

#include <array>

#include "text/chars.h"
#include "text/whitespace.h"

namespace sessions {
namespace {

constexpr std::array<std::string_view, 8> kThinkingLevels = {"off",  "minimal", "low", "medium",
                                                             "high", "xhigh",   "max", "omit"};
constexpr std::array<std::string_view, 4> kPermissionModes = {"inherit", "ask", "accept-edits",
                                                              "auto"};
constexpr std::array<std::string_view, 4> kDefaultTitles = {"New task", "New chat", "新对话",
                                                            "新建任务"};
constexpr size_t kDerivedTitleChars = 48;

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto x : list) {
    if (x == v) return true;
  }
  return false;
}

template <size_t N>
std::string one_of_text(std::string_view what, const std::array<std::string_view, N>& list) {
  std::string out(what);
  out += " must be one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += list[i];
  }
  return out;
}

}  // namespace

std::string normalize_mode(std::optional<std::string_view> mode) {
  if (mode == "plan" || mode == "chat") return "plan";
  if (mode == "goal") return "goal";
  return "agent";
}

bool is_contract_mode(std::string_view mode) { return mode == "plan" || mode == "goal"; }

bool is_valid_thinking_level(std::string_view level) { return listed(kThinkingLevels, level); }

Status validate_thinking_level(std::string_view level) {
  if (is_valid_thinking_level(level)) return {};
  return fail_text(one_of_text("thinkingLevel", kThinkingLevels));
}

bool is_valid_permission_mode(std::string_view mode) { return listed(kPermissionModes, mode); }

Status validate_permission_mode(std::string_view mode) {
  if (is_valid_permission_mode(mode)) return {};
  return fail_text(one_of_text("permissionMode", kPermissionModes));
}

std::string default_thinking_level() { return "off"; }
std::string default_permission_mode() { return "inherit"; }

Result<std::string> normalize_session_title(std::string_view title) {
  std::string_view trimmed = text::trim(title);
  if (trimmed.empty()) return fail_text("session title must not be empty");
  if (text::char_count(trimmed) > kMaxTitleChars) {
    return fail_text("session title must be at most " + std::to_string(kMaxTitleChars) +
                     " characters");
  }
  return std::string(trimmed);
}

bool is_default_title(std::string_view title) {
  std::string_view trimmed = text::trim(title);
  return trimmed.empty() || listed(kDefaultTitles, trimmed);
}

std::string derive_title(std::string_view text) {
  std::string joined;
  for (std::string_view word : text::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string_view head = text::clip_chars(joined, kDerivedTitleChars);
  if (head.size() == joined.size()) return joined;
  return std::string(head) + "…";
}

}  // namespace sessions

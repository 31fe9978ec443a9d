// Size-bounded copies of messages for display, used when a read asks for a content limit.
//
// Budgets count characters (Unicode scalar values). A cut text ends with the marker
// "\n\n[truncated for display; the full content remains in the transcript]" (69 characters) and
// is exactly as long as its budget; a budget of 69 or less keeps only the marker's start. In a
// bounded JSON value, arrays keep at most 256 elements and then end with the string
// "[truncated for display]", objects keep at most 256 entries (in ascending key order) and then
// get "_truncated": true; once the shared budget is spent, the next element is that string and
// the next entry that key. Null, booleans, numbers and keys are free.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "sessions/records.h"
#include "transcripts/records.h"

namespace sessions {

inline constexpr std::string_view kDisplayCutMarker =
    "\n\n[truncated for display; the full content remains in the transcript]";
inline constexpr std::string_view kValueCutMarker = "[truncated for display]";
inline constexpr size_t kMaxPreviewEntries = 256;

// The text cut to `budget` characters, and whether it was cut.
std::pair<std::string, bool> truncate_display_text(std::string_view text, size_t budget);

namespace preview_value {
// A bounded copy of `v`. `budget` is shared by the whole walk: each string takes the characters
// of its (possibly cut) copy from it. With no budget left the value becomes "[truncated for
// display]".
json::Value walk(const json::Value& v, size_t& budget);
}  // namespace preview_value

// record_to_ui of a copy bounded by `content_limit`: one text budget of max(limit, 1) is shared
// by every text and thinking block in block order (a long reasoning block can leave no room for
// the content); the content and thinking are then cut to the limit; a tool call's args and
// result, and the message's toolArgs, toolResult and error, each walk with a fresh budget of
// max(limit, 1).
UiMessage record_to_ui_for_display(transcripts::MessageRecord record, uint64_t content_limit);

}  // namespace sessions

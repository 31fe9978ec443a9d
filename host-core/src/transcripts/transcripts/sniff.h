// Light line inspection: a line's kind word without a full parse, raw JSON string scanning,
// skipping the white space between its tokens, and the test for texts that a substring search
// may look for verbatim.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace transcripts {

// The value of the first top-level "type" key of a JSON object line, when it is exactly one of
// "session", "message", "revision", "compaction", "revision_live" (raw bytes, no unescaping);
// none otherwise (not an object, no such key, another value, malformed text). The returned
// view points at a static string.
std::optional<std::string_view> sniff_line_kind(std::string_view line);

// The raw content (no unescaping) of the string value of the first top-level key `key` (compared
// as raw bytes) of a JSON object line, found by the same walk as sniff_line_kind, which needs no
// well-formed line: it serves the lines a record reader rejects. None when the key is missing,
// its value is not a string, or the line ends inside it.
std::optional<std::string_view> top_level_string(std::string_view line, std::string_view key);

// The raw content of the JSON string whose opening quote is at `quote`, and the index just
// after its closing quote; none when the text ends first. A backslash skips the next byte.
std::optional<std::pair<std::string_view, size_t>> scan_json_string(std::string_view text,
                                                                    size_t quote);

// The index of the first byte at or after `i` that is not a space, tab, line feed, form feed or
// carriage return; text.size() when there is none.
size_t skip_line_space(std::string_view text, size_t i);

// True when `s` is not empty and holds no quotation mark, reverse solidus, DEL or character
// below U+0020: the record writers put such a text into a line unchanged, so a raw substring
// test on the line is a safe pre-filter.
bool is_json_verbatim(std::string_view s);

}  // namespace transcripts

// The subagent document: one Markdown file holding a front-matter block that names the
// subagent and sets its tools and model options, then the instructions (the body).
//
// Written form (`render_document`), lines ended by a single line feed, values neither quoted
// nor escaped, keys in this order:
//   ---
//   name: <identifier>
//   description: <description, line feeds as blanks>
//   tools: [Read, Glob, Grep]            (or `tools: inherit` for the list holding only inherit)
//   model: <provider/model>              (only when set)
//   fallbackModels: [<a/b>, <c/d>]       (only when not empty)
//   thinkingLevel: <level>               (only when set)
//   maxTokens: <decimal>                 (only when set)
//   ---
//   <empty line>
//   <body, trimmed>
// Values cannot break out of their line: the identifier is a slug, line feeds in the
// description become blanks, tools and thinking levels are known words, and models and fallback
// entries holding control characters are refused (normalize_model, model_fallbacks).
//
// Reading (`parse_record`) accepts hand-written documents too: any `name` (slugified), tools
// in any ASCII case, a model as written, and a document that is not a subagent is simply not a
// record (never an error): blank body, unusable file stem, empty identifier, missing description,
// no known tool, or an unusable fallback list.
//
// All functions are pure (parse_record may read the file's time) and safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/enable_state.h"
#include "capabilities/subagents/records.h"
#include "error.h"

namespace user_subagents {

// The known tools in their stored spelling; "inherit" is the one further word.
inline constexpr std::string_view kKnownTools[] = {"Read", "Glob", "Grep", "BrowserPreview",
                                                   "Bash", "Edit", "Write"};
inline constexpr std::string_view kThinkingLevels[] = {"off",  "minimal", "low", "medium",
                                                       "high", "xhigh",   "max", "omit"};

// The document for a record (its name, description, tools, model, fallbackModels,
// thinkingLevel and maxTokens) and a body. The size is not checked here.
std::string render_document(const UserSubagentRecord& record, std::string_view body);

// "Do the work the task names and report only what the parent needs. Start with the first
// concrete step for `<id>`.\n"
std::string default_body(std::string_view id);

// The record of a document, or none when it is not a valid subagent. `enabled` comes from the
// "subagents" store; the times are `timestamp` when given, else the file's modification time.
// `body`, when given, receives the body after the front matter (trimmed) of a valid document,
// the text the reader already had to find to tell whether the body is blank.
std::optional<UserSubagentRecord> parse_record(const std::filesystem::path& path,
                                               std::string_view text,
                                               const agent_capabilities::CapabilityState& store,
                                               std::optional<std::string> timestamp = {},
                                               std::string* body = nullptr);

// Absent or empty: the default list Read, Glob, Grep. Otherwise each entry trimmed and matched
// ignoring ASCII case against the known tools (stored spelling, duplicates dropped, unknown
// entries dropped silently); inherit, when named, comes first. May be empty.
std::vector<std::string> normalize_tools(const std::optional<std::vector<std::string>>& tools);

// Absent or blank: none. Otherwise the trimmed text when it holds a slash that is neither its
// first nor its last character and holds no control character (U+0000..U+001F,
// U+007F..U+009F); else
//   SUBAGENT_INVALID: `model` must be written as provider/model
Result<std::optional<std::string>> normalize_model(const std::optional<std::string_view>& model);

// Trimmed and fully lower-cased; one of the eight thinking levels, else none.
std::optional<std::string> normalize_thinking(const std::optional<std::string_view>& level);

// Trimmed, then cut to its first 400 characters.
std::string clip(std::string_view text);

// A maxTokens value as a hand-written document may give it: digits with at most one leading
// "+", within 32 bits; 0 and unreadable values give none, values above 200000 give 200000.
std::optional<uint32_t> parse_max_tokens(std::string_view text);

}  // namespace user_subagents

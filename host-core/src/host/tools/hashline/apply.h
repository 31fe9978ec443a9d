// The hashline apply engine: decides whether an ops text may be applied to a file and, if so,
// produces the new text. It neither reads nor writes files; the Edit tool passes the file's
// bytes in and writes, deletes or moves by the answer.
//
// The rules that make line-number edits safe for an agent:
//  1. the tag given with the ops must be the live file's tag, unless every operation is
//     position-stable (REM, MV, PUT <1, PUT >$), which is applied with a warning; a stale tag
//     is EDIT_TAG_UNKNOWN when the session never recorded it for the path, else
//     EDIT_TAG_MISMATCH;
//  2. every line an operation anchors on must have been shown to the agent in full in this
//     version (EDIT_LINES_UNSEEN, which inlines up to 40 of them; a complete reveal marks them
//     seen, so the same call repeated unchanged then passes);
//  3. no line and no gap is addressed twice, and an edit is bounded (4,096 lines and 1 MiB per
//     CUT, 100,000 lines of rows and cuts per call);
//  4. an edit that changes nothing is refused (EDIT_NO_CHANGE), unless it also moves the file.
// Checks run in a fixed order: tag form, parse, ops header, registers and captures, plan, tag,
// provenance, apply; planning errors therefore win over tag errors.
//
// Effects that survive a refusal: registers written by CUT @name, and seen lines merged by a
// complete reveal. Nothing else is recorded here; the Edit tool records what it writes.
//
// Concurrency: holds no lock of its own; each store call locks the store for its own
// duration, so the checks and the Edit tool's later write are not one atomic step.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hashline/plan.h"
#include "tools/hashline/store.h"
#include "tools/hashline/tag.h"
#include "tools/tool_error.h"

namespace tools::hashline::apply {

inline constexpr size_t kMaxCutLines = 4096;
inline constexpr size_t kMaxCutBytes = 1048576;
inline constexpr size_t kMaxRevealedLines = 40;
inline constexpr size_t kMaxRevealedChars = 512;
inline constexpr size_t kRenderLaterMinBytes = 64 * 1024;

struct EditSuccess {
  std::string text;   // the new LF text (for REM: the current one)
  bool crlf = false;  // of the file as read, for writing back
  bool bom = false;
  // Of the new text (for REM: the call's tag, upper-cased). Left empty when the caller asked to
  // hash the new text itself (LiveText::hash_later): it is then
  // tag::tag_of_edited_text(text, common, *marks), marks being of the live text.
  std::string tag;
  size_t common = 0;  // with hash_later: bytes the new text shares with the live text's start
  std::shared_ptr<const tag::TagMarks> marks;  // with hash_later: of the live text, or none
  std::vector<std::string> applied;            // one echo per operation
  std::vector<std::string> warnings;           // empty, or the stale-tag note
  std::optional<std::string> move_to;          // MV destination as written
  bool remove = false;                         // REM: delete the file
  // False when the new text was left in pieces (LiveText::render_later): `text` is then empty,
  // and the new text is `pieces` joined in order (join_pieces), which point into `old_text`
  // (the live text) and `plan` (the rows), kept here for them.
  bool rendered = true;
  std::vector<std::string_view> pieces;
  std::string old_text;
  std::unique_ptr<const Plan> plan;
};

// `display_path` is the path as shown in the file's section header, `path_key` its
// canonical_key, `tag` the tag the agent gave, `file_bytes` the file as it is now. Without a
// context the store-based steps are skipped: register pastes and named cuts fail, a stale tag
// is EDIT_TAG_MISMATCH, and provenance is not checked.
ToolResult<EditSuccess> apply_edit(std::string_view display_path, std::string_view path_key,
                                   std::string_view tag, std::string_view ops_text,
                                   std::string_view file_bytes,
                                   const std::optional<store::HashlineContext>& ctx);

// The file as the Edit tool hands it over: already normalised, with its live tag when the
// caller knows it (then `marks` are those taken while hashing it, or none). With `hash_later`
// the new text's tag is left to the caller (see EditSuccess::tag), which can then hash it
// while it writes the file.
struct LiveText {
  tag::NormalizedFile file;
  std::optional<std::string> tag;
  std::shared_ptr<const tag::TagMarks> marks;
  bool hash_later = false;
  // tag::split_lines(file.text), when the caller has split it already (the views point into
  // file.text).
  std::optional<std::vector<std::string_view>> lines;
  // With hash_later too: an edit that neither moves nor removes a large LF file (no CRLF
  // endings, no mark, at least kRenderLaterMinBytes, so that its buffer moves with the string)
  // is handed back in pieces, for a caller that writes them as they are and joins them later.
  bool render_later = false;
};

// The same as above for a file already normalised; the result is the same as for its bytes.
ToolResult<EditSuccess> apply_edit(std::string_view display_path, std::string_view path_key,
                                   std::string_view tag, std::string_view ops_text, LiveText live,
                                   const std::optional<store::HashlineContext>& ctx);

}  // namespace tools::hashline::apply

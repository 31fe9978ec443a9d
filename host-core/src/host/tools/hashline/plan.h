// The edit plan: parsed operations checked against the file's line count and turned into
// ordered insertions and removals, and the new text built from them in one pass.
//
// Addressing rules: a gap g (0..n) lies after line g and before line g + 1. PUT N.=M claims
// lines N..M and gap N - 1, PUT <N gap N - 1, PUT >N gap N, PUT >$ gap n; CUT N.=M claims
// lines N..M only. No line and no gap may be claimed twice in one call (a CUT and a PUT may
// meet at one place: CUT 3.=4 with PUT <3 replaces lines 3 and 4). Lines must lie in 1..n;
// in an empty file only line 1 is accepted, and its gap 1 is emitted after gap 0.
//
// Anchors are the lines an edit depends on (checked for provenance by the engine); two marker
// values stand for the file's head (PUT <1) and end (PUT >$) and are never checked.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hashline/line_set.h"
#include "tools/hashline/parse.h"
#include "tools/tool_error.h"

namespace tools::hashline::apply {

inline constexpr uint32_t kHeadAnchor = 0;
inline constexpr uint32_t kEndAnchor = UINT32_MAX;
inline constexpr uint64_t kMaxIrLines = 100000;

struct Plan {
  std::optional<std::string> move_to;
  std::map<uint32_t, std::vector<std::string>> insertions;  // gap -> rows, ascending gaps
  LineSet removed;
  LineSet anchors;  // markers included
  bool remove = false;
};

// Builds the plan of operations whose register pastes have already been resolved into rows.
// Fails with EDIT_BLOCK_UNRESOLVED, EDIT_AMPLIFICATION_LIMIT, EDIT_RANGE_INVALID or
// EDIT_PARSE_FAILED (a CUT at a gap). Consumes the rows of the operations.
ToolResult<Plan> build_plan(std::vector<parse::ParsedOp>& ops, uint32_t line_count);

// True when the operations do not depend on line positions: each is REM, MV, PUT <1 or PUT >$.
bool position_stable(const std::vector<parse::ParsedOp>& ops);

// The anchors without the two markers.
LineSet provenance_anchors(const Plan& plan);

// The new LF text: for each line, the rows inserted at the gap before it, then the line unless
// removed; then the rows of the gaps at or past the end. `lines` are the old text's lines as
// split_lines gives them (views into one text). The result ends with LF when `trailing`.
std::string render_plan(const Plan& plan, const std::vector<std::string_view>& lines,
                        bool file_trailing);

// The same text as the pieces it is made of, in order, without copying them: stretches of the
// old text (views into what `lines` view), rows of the plan (views into `plan`, which must
// outlive them and not change) and LFs (static). render_plan joins exactly these.
std::vector<std::string_view> render_pieces(const Plan& plan,
                                            const std::vector<std::string_view>& lines,
                                            bool file_trailing);
// The pieces joined into one string.
std::string join_pieces(std::span<const std::string_view> pieces);

// "N.=M:", "N*:", "<N:", ">N:", ">$:", ">N*:".
std::string locator_echo(const parse::Locator& loc);
// "PUT <echo>", "CUT <echo>", "REM", "MV <dest>", one per operation.
std::vector<std::string> echo_ops(const std::vector<parse::ParsedOp>& ops);

}  // namespace tools::hashline::apply

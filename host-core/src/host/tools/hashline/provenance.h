// The provenance check of the edit engine: every line an edit anchors on must have been shown
// to the agent in full in the version being edited.
//
// Pure; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "tools/hashline/line_set.h"
#include "tools/tool_error.h"

namespace tools::hashline::apply {

// Succeeds when every anchor (markers already removed) is in `seen`. Otherwise fails with
// EDIT_LINES_UNSEEN and an extra object: "unseenLines" (the first 40 unseen lines as objects
// with "line", "text" cut to 512 characters and "clipped"), "unseenCount", "revealTruncated",
// and "merged": true when the reveal is complete (at most 40 lines, none cut). A complete
// reveal has shown the agent those lines; the caller then marks them seen.
ToolResult<void> check_provenance(const std::vector<std::string_view>& lines,
                                  const LineSet& anchors, const LineSet& seen);

}  // namespace tools::hashline::apply

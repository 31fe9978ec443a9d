#include "tools/hashline/provenance.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "text/chars.h"
#include "tools/hashline/apply.h"

namespace tools::hashline::apply {

ToolResult<void> check_provenance(const std::vector<std::string_view>& lines,
                                  const LineSet& anchors, const LineSet& seen) {
  const LineSet unseen = anchors.minus(seen);
  if (unseen.empty()) return {};
  const uint64_t count = unseen.size();

  nlohmann::json reveal = nlohmann::json::array();
  std::vector<uint32_t> shown;
  bool clipped_any = false;
  for (const LineSet::Run& r : unseen.runs()) {
    for (uint64_t n = r.first; n <= r.last && shown.size() < kMaxRevealedLines; ++n) {
      const std::string_view full = n <= lines.size() ? lines[n - 1] : std::string_view();
      const std::string_view text = text::clip_chars(full, kMaxRevealedChars);
      const bool clipped = text.size() < full.size();
      clipped_any = clipped_any || clipped;
      reveal.push_back({{"line", n}, {"text", std::string(text)}, {"clipped", clipped}});
      shown.push_back(static_cast<uint32_t>(n));
    }
    if (shown.size() >= kMaxRevealedLines) break;
  }
  const bool complete = count <= kMaxRevealedLines && !clipped_any;

  nlohmann::json extra = {
      {"unseenLines", std::move(reveal)}, {"unseenCount", count}, {"revealTruncated", !complete}};
  std::string message;
  if (complete) {
    extra["merged"] = true;
    message = fmt::format(
        "anchors reference lines never displayed ({}). The current content is inlined; retry "
        "the same tag unchanged",
        fmt::join(shown, ", "));
  } else {
    message = fmt::format(
        "anchors reference {} unseen line(s); the reveal is truncated \u2014 re-read the range "
        "and retry",
        count);
  }
  return std::unexpected(ToolError("EDIT_LINES_UNSEEN", std::move(message)).with_extra(extra));
}

}  // namespace tools::hashline::apply

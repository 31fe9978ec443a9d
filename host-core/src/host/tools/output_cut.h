// The final cut of a finished command's output to the tool result's limits, with a spill file
// that keeps the whole text when something was cut.
//
// A text within the limits (bytes, and lines counted as line feeds plus one for a last line
// without one) comes back unchanged. Otherwise:
//   - spill: when a scratch folder is given, the whole text is written, unchanged, to
//     "<scratch>/tool-output/<prefix>-<ms since the epoch>-<seq>.log", seq from a process-wide
//     counter (so two cuts in one millisecond get different names). The file is always created
//     new (O_EXCL), never through a symbolic link, mode 0666 before the umask: commands of the
//     agent write in the scratch folder too, and a name planted there in advance must not make
//     the host write over some other file. A missing folder is created (0777 before the umask).
//     A folder that cannot be made gives no spill, silently; a file that cannot be created or
//     written logs the warning "tool output spill failed" (path, error) and gives no spill.
//   - lines are split at line feeds (a carriage return before a line feed dropped, a final line
//     feed starting no empty line) and whole lines kept, joined by single line feeds, within the
//     byte limit: the first ones (head) or, among the last `max_lines`, the last ones (tail);
//   - a notice tells what was kept and where the rest is:
//       "[truncated: kept the first|last K of T lines; limit N lines / B/1024KB.<suffix>]"
//       "[truncated: no complete line fits the B/1024KB limit; kept X bytes of a single
//        L-byte line.<suffix>]"   (then a character-aligned piece of that one line is kept)
//     with the suffix " Full output saved to <path> — Grep it, or Read it with offset/limit."
//     or " Narrow the request to see more." without a spill;
//   - head: kept text, "\n\n", notice; tail: notice, "\n\n", kept text.
//
// Thread safety: the sequence counter is atomic; otherwise no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

struct CutLimits {
  size_t max_bytes = 0;
  size_t max_lines = 0;
  enum class Keep { kHead, kTail } keep = Keep::kHead;
};

struct CutText {
  std::string text;
  bool cut = false;
};

CutText truncate_with_spill(std::string_view text, const CutLimits& limits,
                            const std::optional<std::filesystem::path>& scratch_dir,
                            std::string_view prefix);
// The same with the spill file's time given (milliseconds since the epoch).
CutText truncate_with_spill_at(std::string_view text, const CutLimits& limits,
                               const std::optional<std::filesystem::path>& scratch_dir,
                               std::string_view prefix, int64_t now_ms);

}  // namespace tools

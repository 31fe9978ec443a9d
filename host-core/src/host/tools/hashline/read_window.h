// The read window: how the Read tool shows part of an LF text to the agent.
//
// A window is the section header "[path#TAG]" followed by one entry "N:text" per line, joined
// by LF (no final LF unless no entry was shown). Two limits keep it small whatever the file:
// a line longer than kReadLineChars characters is cut to that many (silently; such a line does
// not count as seen, since the agent did not see it whole), and the whole text, header
// included, stays within kReadWindowBytes bytes (the first entry that would pass the budget
// ends the window).
//
// Pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/hashline/line_set.h"

namespace tools::hashline {

inline constexpr size_t kReadLineChars = 16384;
inline constexpr size_t kReadWindowBytes = 131072;

struct ReadWindow {
  std::string text;               // the window as shown to the agent
  std::string tag;                // the tag given, copied
  size_t shown_lines = 0;         // entries in `text`
  size_t cut_lines = 0;           // entries cut at kReadLineChars
  LineSet seen;                   // line numbers shown in full
  bool budget_exhausted = false;  // stopped because the next entry would pass the budget
  bool has_more = false;          // lines remain after the window
};

// Builds a window line by line, for callers that meet the lines one at a time (a file read in
// one streaming pass) and learn the tag only at the end. The result equals format_read_window's
// for the same lines, given a tag of `tag_size` bytes.
class ReadWindowBuilder {
 public:
  ReadWindowBuilder(std::string_view display_path, size_t tag_size, size_t limit);

  // Offers line `n` (1-based): `shown` is its first kReadLineChars characters and `cut` says
  // whether the line was longer. False once the window is closed (the limit reached, or this
  // line would pass the budget and was not taken); later offers are refused too.
  bool add(uint32_t n, std::string_view shown, bool cut);
  bool closed() const { return closed_; }
  size_t shown_lines() const { return w_.shown_lines; }

  // The window, its header carrying `tag`; `has_more` says lines remain after it.
  ReadWindow finish(std::string_view tag, bool has_more) &&;

 private:
  std::string path_;
  size_t limit_;
  size_t total_;  // bytes of the text so far, header included
  bool closed_ = false;
  ReadWindow w_;
};

// Shows up to `limit` lines of `lf_text` starting at 0-based line index `first`. A `first` at
// or past the end shows nothing (both flags false); a limit of 0 shows nothing and sets
// has_more when lines remain.
ReadWindow format_read_window(std::string_view display_path, std::string_view lf_text,
                              std::string_view tag, size_t first, size_t limit);

}  // namespace tools::hashline

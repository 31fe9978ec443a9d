// The regular expression of the Grep tool, matched against one line at a time.
//
// Syntax and options: PCRE2 (Perl-style) with UTF and Unicode properties (\w, \d, \b and
// case-folding are Unicode-aware), optionally caseless, no multi-line mode. Matching runs with a
// match limit and a depth limit, so no pattern can make one line take unbounded time: a line
// that hits a limit does not match. The expression is JIT-compiled when the platform allows.
//
// Lines handed to a matcher must be valid UTF-8 (the searchers decode lossily first); the match
// skips PCRE2's own validity check.
//
// Block search: for a pattern whose result cannot depend on what lies outside the line (no
// lookaround, no \A \z \Z \G \K, no backtracking verbs or option settings inside the pattern, no
// empty match), a line that matches on its own also holds a match when the same expression,
// compiled in multi-line mode, runs over a block of complete lines. find_in_block() uses that
// to skip the lines without a possible match in one call; every line it points at must still be
// tested with matches(). A block must be valid UTF-8, without carriage returns, and hold no line
// long enough to be cut (callers check this). A case-sensitive pattern of plain ASCII characters
// that stand for themselves is found in a block by a byte search instead of the regex engine;
// for another case-sensitive pattern that every match of which holds a run of such characters
// (see required_literal), the byte search for that run points at the only lines that may match.
//
// Thread safety: a LineRegex is immutable and may be shared between threads; each thread makes
// its own Matcher (it owns the match data).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_error.h"

namespace tools::grep {

class LineRegex {
 public:
  // Failure: INVALID_ARGUMENT with PCRE2's description and the offset it points at.
  static ToolResult<LineRegex> compile(std::string_view pattern, bool case_insensitive);

  // Whether find_in_block() may be used for this pattern.
  bool block_search() const;

  class Matcher {
   public:
    explicit Matcher(const LineRegex& regex);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // True when the pattern matches somewhere in `line` (valid UTF-8) within the limits.
    bool matches(std::string_view line);
    // Where the first line at or after `from` in `block` that may hold a match is: `at` lies
    // in that line (at the match's start, or at a literal every match holds), and no line
    // between `from` and it matches. None when no line matches; kLimit when a limit was hit
    // (the caller then tests the remaining lines one by one). Only when block_search() holds.
    enum class BlockFind { kFound, kNone, kLimit };
    BlockFind find_in_block(std::string_view block, size_t from, size_t& at);

   private:
    struct Data;
    const LineRegex& regex_;
    std::unique_ptr<Data> data_;
  };

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

// True when nothing in `pattern` lets a match depend on text outside the line (see above).
// Exposed for tests.
bool pattern_is_line_local(std::string_view pattern);

// A run of plain ASCII characters that every match of the case-sensitive `pattern` holds (the
// one whose least common bytes are rarest), or empty when the pattern is not read with
// certainty: alternatives at the top, groups other than plain and non-capturing ones, escapes
// with arguments, back references and the like. Exposed for tests.
std::string required_literal(std::string_view pattern);

}  // namespace tools::grep

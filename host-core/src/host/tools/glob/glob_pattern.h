// The glob dialect of the Glob and Grep tools, compiled once per call and matched against many
// paths.
//
// Dialect (byte-wise and case-sensitive):
//   *        any run of bytes other than "/"
//   ?        one byte other than "/"
//   **       as a whole path component ("**/x", "a/**/x", "a/**", "**"): any number of folders,
//            none included; elsewhere it is the same as *
//   [abc] [a-z] [!a] [^a]   one byte of (or not of) the class; never "/"; "]" first is literal
//   {a,b}    either alternative (alternatives may nest and hold any of the above)
//   \x       the byte x itself
// An unclosed class or brace group and a trailing lone backslash are errors. Other bytes match
// themselves. A pattern matches a path when it matches the whole path text.
//
// The pattern is translated into an anchored PCRE2 expression (byte mode, JIT, with match and
// depth limits, so no pattern can make a match run away); a path that hits a limit does not
// match. A plain literal ending of the pattern (".c" of "**/*.c") is checked first, which rejects
// most paths without running the expression.
//
// Thread safety: a GlobSet may be moved between threads but matched by one thread at a time (it
// owns its match data).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/tool_error.h"

namespace tools::glob {

class GlobSet {
 public:
  // True when the pattern matches the whole of `path`.
  bool is_match(std::string_view path) const;

  // The expression the pattern became (for tests and diagnostics).
  const std::string& expression() const { return expression_; }

 private:
  friend ToolResult<GlobSet> build_glob_set(std::string_view pattern);
  struct Compiled;

  std::string expression_;
  std::string required_suffix_;
  std::shared_ptr<Compiled> compiled_;
};

// Compiles one pattern into a set holding that single glob. Failure: INVALID_ARGUMENT with a
// description such as "error parsing glob '[a': unclosed character class; missing ']'".
ToolResult<GlobSet> build_glob_set(std::string_view pattern);

}  // namespace tools::glob

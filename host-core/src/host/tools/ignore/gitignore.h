// Gitignore-syntax pattern lists: parsing one ignore file and matching a path against it the way
// git does.
//
// A line is a pattern; blank lines and lines beginning with "#" are skipped, trailing blanks are
// dropped unless escaped with a backslash, "!" negates, a trailing "/" restricts the pattern to
// folders, and a "/" at the start or inside anchors the pattern at the folder the list belongs
// to (otherwise it matches the last component at any depth). Within a pattern `*` and `?` never
// match "/", "**" as a whole component spans folders, "[...]" is a class ("!" or "^" negates,
// ranges, [:alpha:]-style names) and a backslash escapes the next byte. Matching is byte-wise and
// case-sensitive. A pattern that cannot match (an unclosed class, a trailing lone backslash)
// simply never matches. Among the patterns of one list the last one that matches decides.
//
// That a path below an excluded folder can never be re-included is the walker's business: it
// never enters an excluded folder (tools/ignore/walk.h).
//
// Pure values; a PatternList may be shared between threads for reading.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tools::ignore {

enum class Verdict : uint8_t {
  kNone,       // no pattern matched
  kIgnore,     // the last matching pattern excludes the path
  kWhitelist,  // the last matching pattern is a negation ("!") that re-includes it
};

// git's wildmatch with path semantics: `*`, `?` and classes never match "/", "**" as a whole
// component matches any number of folders (none included). Byte-wise, case-sensitive.
bool wildmatch(std::string_view pattern, std::string_view text);

class PatternList {
 public:
  // Parses the text of one ignore file (a leading UTF-8 byte order mark is skipped).
  static PatternList parse(std::string_view text);

  // `relative` is the path relative to the list's folder, components joined by "/", without a
  // leading or trailing "/". `is_dir` says whether it names a folder.
  Verdict match(std::string_view relative, bool is_dir) const;

  bool empty() const { return patterns_.empty(); }
  size_t size() const { return patterns_.size(); }

  // Appends the patterns of `other` after these (they take precedence, being later).
  void append(const PatternList& other);

 private:
  enum class Shape : uint8_t {
    kExact,     // no wildcard: plain comparison
    kSuffix,    // "*" then a plain tail, on the last component only
    kWildcard,  // anything else
  };
  struct Pattern {
    std::string glob;     // without "!", the anchoring "/" and the trailing "/"
    std::string literal;  // the plain text for kExact (unescaped) and the tail for kSuffix
    Shape shape = Shape::kWildcard;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path, else its last component
  };
  static bool matches(const Pattern& p, std::string_view relative, std::string_view last);

  std::vector<Pattern> patterns_;
};

}  // namespace tools::ignore

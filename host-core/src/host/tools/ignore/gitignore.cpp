#include "tools/ignore/gitignore.h"

#include <cctype>

namespace tools::ignore {
namespace {

enum class Wm : uint8_t {
  kMatch,
  kNoMatch,
  // The text ran out while pattern remained: no later start of a star can succeed either.
  kAbortAll,
  // A single star met "/" in the text: only an enclosing "**" may still try further on.
  kAbortToStarStar,
};

bool is_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool posix_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return std::isxdigit(c);
  known = false;
  return false;
}

// Matches the class starting at pat[p] == '[' against byte `c`. Sets `end` to the index after the
// closing "]"; returns false with end == npos for an unclosed (or malformed) class.
bool match_class(std::string_view pat, size_t p, unsigned char c, size_t& end) {
  end = std::string_view::npos;
  size_t i = p + 1;
  bool negated = false;
  if (i < pat.size() && (pat[i] == '!' || pat[i] == '^')) {
    negated = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  unsigned char prev = 0;
  bool have_prev = false;
  while (i < pat.size()) {
    unsigned char pc = static_cast<unsigned char>(pat[i]);
    if (pc == ']' && !first) {
      end = i + 1;
      return matched != negated;
    }
    first = false;
    if (pc == '\\') {
      if (++i >= pat.size()) return false;
      pc = static_cast<unsigned char>(pat[i]);
      if (pc == c) matched = true;
      prev = pc;
      have_prev = true;
      ++i;
      continue;
    }
    if (pc == '-' && have_prev && i + 1 < pat.size() && pat[i + 1] != ']') {
      unsigned char hi = static_cast<unsigned char>(pat[i + 1]);
      i += 2;
      if (hi == '\\') {
        if (i >= pat.size()) return false;
        hi = static_cast<unsigned char>(pat[i]);
        ++i;
      }
      if (prev <= c && c <= hi) matched = true;
      have_prev = false;
      continue;
    }
    if (pc == '[' && i + 1 < pat.size() && pat[i + 1] == ':') {
      size_t close = pat.find(":]", i + 2);
      if (close == std::string_view::npos) return false;
      bool known = false;
      if (posix_class(pat.substr(i + 2, close - i - 2), c, known)) matched = true;
      if (!known) return false;  // an unknown class name makes the pattern malformed
      i = close + 2;
      have_prev = false;
      continue;
    }
    if (pc == c) matched = true;
    prev = pc;
    have_prev = true;
    ++i;
  }
  return false;
}

Wm dowild(std::string_view pat, size_t p, std::string_view text, size_t t) {
  while (p < pat.size()) {
    char pc = pat[p];
    if (t >= text.size() && pc != '*') return Wm::kAbortAll;
    switch (pc) {
      case '\\':
        if (++p >= pat.size()) return Wm::kNoMatch;  // trailing lone backslash matches nothing
        if (text[t] != pat[p]) return Wm::kNoMatch;
        break;
      case '?':
        if (text[t] == '/') return Wm::kNoMatch;
        break;
      case '[': {
        if (text[t] == '/') return Wm::kNoMatch;
        size_t end = 0;
        bool ok = match_class(pat, p, static_cast<unsigned char>(text[t]), end);
        if (end == std::string_view::npos) return Wm::kAbortAll;
        if (!ok) return Wm::kNoMatch;
        p = end;
        ++t;
        continue;
      }
      case '*': {
        size_t q = p;
        while (q < pat.size() && pat[q] == '*') ++q;
        bool match_slash = false;
        if (q - p >= 2 && (p == 0 || pat[p - 1] == '/') &&
            (q == pat.size() || pat[q] == '/')) {
          match_slash = true;
          // "**/" also matches no folder at all.
          if (q < pat.size() && dowild(pat, q + 1, text, t) == Wm::kMatch) return Wm::kMatch;
        }
        if (q == pat.size()) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return Wm::kNoMatch;
          return Wm::kMatch;
        }
        for (;;) {
          if (t >= text.size()) break;
          Wm r = dowild(pat, q, text, t);
          if (r != Wm::kNoMatch) {
            if (!match_slash || r != Wm::kAbortToStarStar) return r;
          } else if (!match_slash && text[t] == '/') {
            return Wm::kAbortToStarStar;
          }
          ++t;
        }
        return Wm::kAbortAll;
      }
      default:
        if (text[t] != pc) return Wm::kNoMatch;
        break;
    }
    ++p;
    ++t;
  }
  return t == text.size() ? Wm::kMatch : Wm::kNoMatch;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return dowild(pattern, 0, text, 0) == Wm::kMatch;
}

PatternList PatternList::parse(std::string_view text) {
  PatternList list;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trailing blanks go unless the last one is escaped.
    while (line.ends_with(' ')) {
      size_t backslashes = 0;
      for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++backslashes;
      if (backslashes % 2 == 1) break;
      line.remove_suffix(1);
    }
    if (line.empty() || line[0] == '#') continue;
    Pattern pat;
    if (line[0] == '!') {
      pat.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      pat.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.find('/') != std::string_view::npos) {
      pat.anchored = true;
      if (line.starts_with('/')) line.remove_prefix(1);
    }
    if (line.empty()) continue;
    pat.glob = std::string(line);
    size_t special = 0;
    for (char c : line) special += is_special(c) ? 1 : 0;
    if (special == 0) {
      pat.shape = Shape::kExact;
      pat.literal = pat.glob;
    } else if (!pat.anchored && special == 1 && line[0] == '*') {
      pat.shape = Shape::kSuffix;
      pat.literal = std::string(line.substr(1));
    }
    list.patterns_.push_back(std::move(pat));
  }
  return list;
}

bool PatternList::matches(const Pattern& p, std::string_view relative, std::string_view last) {
  std::string_view subject = p.anchored ? relative : last;
  switch (p.shape) {
    case Shape::kExact:
      return subject == p.literal;
    case Shape::kSuffix:
      return subject.ends_with(p.literal);
    case Shape::kWildcard:
      break;
  }
  return wildmatch(p.glob, subject);
}

Verdict PatternList::match(std::string_view relative, bool is_dir) const {
  size_t slash = relative.rfind('/');
  std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (size_t i = patterns_.size(); i-- > 0;) {
    const Pattern& p = patterns_[i];
    if (p.dir_only && !is_dir) continue;
    if (matches(p, relative, last)) return p.negated ? Verdict::kWhitelist : Verdict::kIgnore;
  }
  return Verdict::kNone;
}

void PatternList::append(const PatternList& other) {
  patterns_.insert(patterns_.end(), other.patterns_.begin(), other.patterns_.end());
}

}  // namespace tools::ignore

// Front matter of skill and subagent documents: our own small line reader, not YAML.
//
// A document may begin (after any number of U+FEFF) with a line of three hyphens (white space
// may follow them), then lines `key: value`, then a closing line whose trimmed content is three
// hyphens (at any indentation). Keys are trimmed and fully lower-cased; the last of a repeated
// key wins; values are single-line texts and never empty (an empty value stores nothing).
// Values lose leading and trailing double quotation marks, then apostrophes, then white space;
// nothing else is interpreted (no escapes, inline comments, flow lists or types). Blank lines
// and lines starting with '#' are comments; indented lines and lines without a colon are
// skipped. A value of |, >, |-, |+, >- or >+ starts a block scalar: the following indented lines
// are trimmed and joined by one blank (blank lines ignored) until a non-indented line or the
// closing line. A front matter that is never closed is no front matter at all.
//
// The reader never fails. Pure; safe from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace agent_capabilities {

struct FrontMatter {
  std::map<std::string, std::string> values;  // by key
  std::string body;                           // trimmed at both ends
  // Keys that appeared only with values that came out empty. A document that says `name:` and
  // nothing after it has asked for a blank name, which is not the same as giving none.
  std::set<std::string> blank_keys;
};

FrontMatter parse_front_matter(std::string_view document);

}  // namespace agent_capabilities

#include "capabilities/front_matter.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Map = std::map<std::string, std::string>;

TEST(FrontMatter, Table) {
  struct Case {
    std::string doc;
    Map values;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"---", {}, "---"},
      {"  plain text \n", {}, "plain text"},
      {"----\nname: x\n---\nbody", {}, "----\nname: x\n---\nbody"},
      {"--- word\nname: x\n---\nbody", {}, "--- word\nname: x\n---\nbody"},
      {"---  \r\nname: x\r\n---\r\n\r\nbody\r\n", {{"name", "x"}}, "body"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: x\n---\nb", {{"name", "x"}}, "b"},
      {"---\nname: x\n   ---  \n  body  ", {{"name", "x"}}, "body"},
      {"---\nName: \"Code Review\"\n---\n", {{"name", "Code Review"}}, ""},
      {"---\na: 'single'\nb: \"start only\nc: \"'both'\"\n---\n",
       {{"a", "single"}, {"b", "start only"}, {"c", "both"}},
       ""},
      {"---\ndesc: >\n  first line\n\n  second line\nnext: v\n---\n",
       {{"desc", "first line second line"}, {"next", "v"}},
       ""},
      {"---\ndesc: |\n  first line\n  # not a comment\n---\nbody",
       {{"desc", "first line # not a comment"}},
       "body"},
      {"---\nempty:\nlist:\n  - a\n  - b\nblock: >-\nafter: y\n---\n", {{"after", "y"}}, ""},
      {"---\nurl: https://x.test:8080/a\ntime: 12:30\n---\n",
       {{"time", "12:30"}, {"url", "https://x.test:8080/a"}},
       ""},
      {"---\n# comment\nno colon here\n\n: novalue\nk: v # kept\n---\n", {{"k", "v # kept"}}, ""},
      {"---\nk: first\nK: second\n---\n", {{"k", "second"}}, ""},
      {"---\ntools: [Read, Grep]\nflag: true\n---\n",
       {{"flag", "true"}, {"tools", "[Read, Grep]"}},
       ""},
      {"---\nname: x\ndesc: |\n  never closed\n", {}, "---\nname: x\ndesc: |\n  never closed"},
      {"---\nÄBC: v\n---\n", {{"äbc", "v"}}, ""},
  };
  for (const auto& c : cases) {
    auto fm = agent_capabilities::parse_front_matter(c.doc);
    EXPECT_EQ(fm.values, c.values) << c.doc;
    EXPECT_EQ(fm.body, c.body) << c.doc;
  }
}

// Keys asked for with nothing usable after them are remembered apart from keys never given.
TEST(FrontMatter, BlankKeys) {
  struct Case {
    const char* doc;
    std::set<std::string> blank;
  };
  const Case cases[] = {
      {"---\nname:\n---\nb", {"name"}},
      {"---\nName: \"  \"\n---\nb", {"name"}},
      {"---\nname: >\n\n---\nb", {"name"}},
      {"---\nname: x\nname:\n---\nb", {}},  // the earlier value stays
      {"---\nname:\nname: x\n---\nb", {}},
      {"---\nname:\n", {}},  // never closed: no front matter at all
      {"no front matter", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_capabilities::parse_front_matter(c.doc).blank_keys, c.blank) << c.doc;
}

}  // namespace

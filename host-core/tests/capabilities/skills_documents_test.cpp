#include "capabilities/skills/documents.h"

#include <gtest/gtest.h>

#include <string>

#include "capabilities/front_matter.h"

namespace {

using user_skills::render_document;
using user_skills::rewrite_document_name;

TEST(SkillDocuments, RenderedBytes) {
  EXPECT_EQ(render_document("Review", std::string("Checks diffs"), "  One line body.\n\n"),
            "---\nname: Review\ndescription: Checks diffs\n---\n\nOne line body.\n");
  // Line feeds become blanks; carriage returns stay; a blank description is left out.
  EXPECT_EQ(render_document("a\nb\rc", std::string(" \t "), "x"),
            "---\nname: a b\rc\n---\n\nx\n");
  EXPECT_EQ(render_document("N", std::nullopt, "x"), "---\nname: N\n---\n\nx\n");
  EXPECT_EQ(render_document("Review", std::nullopt, user_skills::default_body("Review")),
            "---\nname: Review\n---\n\n# Review\n\nDescribe the steps the agent should follow "
            "when this skill applies.\n");
}

TEST(SkillDocuments, RenderedDocumentReadsBack) {
  const std::string doc = render_document("Code Review", std::string("Looks at: diffs"), "Body");
  auto fm = agent_capabilities::parse_front_matter(doc);
  EXPECT_EQ(fm.values.at("name"), "Code Review");
  EXPECT_EQ(fm.values.at("description"), "Looks at: diffs");
  EXPECT_EQ(fm.body, "Body");
}

TEST(SkillDocuments, Placement) {
  EXPECT_EQ(user_skills::skill_document_path("/s", "review", true), "/s/review/SKILL.md");
  EXPECT_EQ(user_skills::skill_document_path("/s", "review", false), "/s/review.md");
}

TEST(SkillDocuments, RewriteName) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* what;
    std::string in;
    std::string name;
    std::string out;
  };
  const Case cases[] = {
      {"second line replaced, others kept", "---\ntitle: T\nName: Old\n---\n\nbody\n", "New",
       "---\ntitle: T\nname: New\n---\n\nbody\n"},
      {"no front matter", "hello\n", "New", "---\nname: New\n---\n\nhello\n"},
      {"leading line breaks of the old text dropped", "\r\n\nhello", "New",
       "---\nname: New\n---\n\nhello"},
      {"byte-order mark stays first", bom + "---\nname: Old\n---\nb", "New",
       bom + "---\nname: New\n---\nb"},
      {"byte-order mark, no front matter", bom + "hi", "New", bom + "---\nname: New\n---\n\nhi"},
      {"missing name inserted before the closing line", "---\ndescription: d\n---\nb", "New",
       "---\ndescription: d\nname: New\n---\nb"},
      {"later name lines dropped, indented lines kept",
       "---\nname: A\n  name: indented\nNAME : B\n---\nx", "New",
       "---\nname: New\n  name: indented\n---\nx"},
      {"closing line with blanks and CR kept as it was", "---\nname: A\n  ---  \r\nx", "New",
       "---\nname: New\n  ---  \r\nx"},
      {"CRLF opening line", "---\r\nname: Old\r\n---\r\nbody", "New",
       "---\nname: New\n---\r\nbody"},
      {"unclosed front matter", "---\nname: A\nbody", "New",
       "---\nname: New\n---\n\n---\nname: A\nbody"},
      {"no line feed at all", "---", "New", "---\nname: New\n---\n\n---"},
      {"line breaks in the name", "---\nname: A\n---\nx", "a\r\nb\nc",
       "---\nname: a  b c\n---\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rewrite_document_name(c.in, c.name), c.out);
  }
}

}  // namespace

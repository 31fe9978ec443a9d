#include "capabilities/identifiers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "text/sha256.h"

namespace {

namespace ac = agent_capabilities;

TEST(Identifiers, Slugify) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  --Code   Review!!  ", 64, "code-review"},
      {"Ünïcode Tool", 64, "n-code-tool"},
      {"日本語", 64, ""},
      {"a_b.c", 64, "a-b-c"},
      {"abc def", 4, "abc"},
      {"ABC", 64, "abc"},
      {"", 64, ""},
      {"x---y", 64, "x-y"},
  };
  for (const auto& c : cases) EXPECT_EQ(ac::slugify(c.in, c.max), c.want) << c.in;
}

TEST(Identifiers, Valid) {
  EXPECT_TRUE(ac::valid_capability_id("a", 64));
  EXPECT_TRUE(ac::valid_capability_id("0-x-", 64));
  for (std::string bad : {"", "-a", "Ab", "a_b", "a b", "ä"})
    EXPECT_FALSE(ac::valid_capability_id(bad, 64)) << bad;
  EXPECT_TRUE(ac::valid_capability_id(std::string(64, 'a'), 64));
  EXPECT_FALSE(ac::valid_capability_id(std::string(65, 'a'), 64));
}

TEST(Identifiers, PathStemAndCapabilityId) {
  EXPECT_EQ(ac::path_stem_for_id("/x/Review-Tool/skill.MD"), "Review-Tool");
  EXPECT_EQ(ac::path_stem_for_id("/x/Downloads/SKILL.md"), "");
  EXPECT_EQ(ac::path_stem_for_id("SKILL.md"), "");
  EXPECT_EQ(ac::path_stem_for_id("/x/notes.v2.md"), "notes.v2");
  EXPECT_EQ(ac::path_stem_for_id("/x/\xff.md"), "skill");

  EXPECT_EQ(ac::capability_id("Code Review", "/x/y/SKILL.md", 64), "code-review");
  EXPECT_EQ(ac::capability_id("???", "/x/review-tool/SKILL.md", 64), "review-tool");
  const std::string fallback = ac::capability_id(" ??? ", "/x/Downloads/SKILL.md", 64);
  EXPECT_EQ(fallback, "skill-" + text::sha256_hex(" ??? ").substr(0, 12));
  EXPECT_EQ(fallback.size(), 18u);
  // A stem that slugs to exactly "skill" is not used.
  EXPECT_EQ(ac::capability_id("", "/x/Skill.txt", 64),
            "skill-" + text::sha256_hex("").substr(0, 12));
}

TEST(Identifiers, SuffixedId) {
  EXPECT_EQ(ac::suffixed_capability_id("free", {"other"}, 64),
            (std::pair<std::string, int>{"free", 0}));
  EXPECT_EQ(ac::suffixed_capability_id("Taken", {"taken"}, 64),
            (std::pair<std::string, int>{"Taken-2", 2}));
  EXPECT_EQ(ac::suffixed_capability_id("t", {"t", "t-2", "t-3"}, 64),
            (std::pair<std::string, int>{"t-4", 4}));
  // Shortened to fit, trailing hyphens of the base removed.
  const std::string long_id = std::string(61, 'a') + "-bc";
  auto r = ac::suffixed_capability_id(long_id, {long_id}, 64);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, std::string(61, 'a') + "-2");
  EXPECT_LE(r->first.size(), 64u);
  // Base empty: no result.
  EXPECT_FALSE(ac::suffixed_capability_id("abc", {"abc"}, 2));
  std::set<std::string> all{"x"};
  for (int n = 2; n <= 999; ++n) all.insert("x-" + std::to_string(n));
  EXPECT_FALSE(ac::suffixed_capability_id("x", all, 64));
}

TEST(Identifiers, DisplayNames) {
  EXPECT_EQ(ac::display_name_candidate("Name ", 1, 120), "Name ");
  EXPECT_EQ(ac::display_name_candidate("Name ", 2, 120), "Name (2)");
  EXPECT_EQ(ac::display_name_candidate("Ärger", 1, 3), "Ärg");
  // The suffix is measured in bytes, the base cut in characters: 10 - 4 = 6 characters.
  EXPECT_EQ(ac::display_name_candidate("ÄÄÄÄÄÄÄÄ", 2, 10), "ÄÄÄÄÄÄ (2)");
  EXPECT_EQ(ac::display_name_candidate("abc", 12, 3), " (12)");
  EXPECT_EQ(ac::suffixed_display_name("Tool", {"tool"}, 120), "Tool (2)");
  EXPECT_EQ(ac::suffixed_display_name("Tool", {"other"}, 120), "Tool");
  EXPECT_EQ(ac::suffixed_display_name("", {}, 120), " (2)");
  std::set<std::string> taken{"t"};
  for (int n = 2; n <= 999; ++n) taken.insert("t (" + std::to_string(n) + ")");
  EXPECT_EQ(ac::suffixed_display_name("T", taken, 120), "T");
}

}  // namespace

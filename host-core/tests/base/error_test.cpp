#include "error.h"

#include <gtest/gtest.h>

TEST(Error, ReportWithoutCauses) {
  EXPECT_EQ(error_report(err("boom")), "Error: boom\n");
}

TEST(Error, ReportWithOneCause) {
  Error e = err("inner").context("outer");
  EXPECT_EQ(error_report(e), "Error: outer\n\nCaused by:\n    inner\n");
}

TEST(Error, ReportWithOneMultiLineCause) {
  Error e = err("line one\nline two").context("outer");
  EXPECT_EQ(error_report(e), "Error: outer\n\nCaused by:\n    line one\n    line two\n");
}

TEST(Error, ReportWithNumberedCauses) {
  Error e = err("deepest\nsecond line").context("middle").context("top");
  EXPECT_EQ(error_report(e),
            "Error: top\n\nCaused by:\n"
            "    0: middle\n"
            "    1: deepest\n"
            "       second line\n");
}

TEST(Error, ContextKeepsChainOutermostFirst) {
  const Error base = err("a");
  Error e = base.context("b").context("c");
  EXPECT_EQ(e.message, "c");
  ASSERT_EQ(e.causes.size(), 2u);
  EXPECT_EQ(e.causes[0], "b");
  EXPECT_EQ(e.causes[1], "a");
  EXPECT_EQ(base.message, "a");
}

TEST(Error, CodeOf) {
  struct Case { const char* text; const char* code; } cases[] = {
      {"NOT_FOUND: session x", "NOT_FOUND"},
      {"PLAN_NOT_FOUND", "PLAN_NOT_FOUND"},
      {"CONFIG_SYNC_LOCKED: x", "CONFIG_SYNC_LOCKED"},
      {"not a code", ""},
      {"Error happened", ""},
      {"", ""},
      {"_X: y", ""},
      {"ABC DEF", "ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(err(c.text)), c.code) << c.text;
}

TEST(Error, ErrWithCode) {
  EXPECT_EQ(err("NOT_FOUND", "session x").message, "NOT_FOUND: session x");
  EXPECT_EQ(err("PLAN_NOT_FOUND", "").message, "PLAN_NOT_FOUND");
  Result<int> r = fail("X", "y");
  r = with_context(std::move(r), "outer");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "outer");
  EXPECT_EQ(r.error().causes.at(0), "X: y");
}

#include "error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

TEST(Error, CarriesTheCodeItWasMadeWith) {
  struct Case {
    Error e;
    const char* code;
    const char* message;
    const char* description;
  };
  const Case cases[] = {
      {err("NOT_FOUND", "session x"), "NOT_FOUND", "NOT_FOUND: session x", "session x"},
      {err("QUEUE_FULL", ""), "QUEUE_FULL", "QUEUE_FULL", ""},
      // A whole text carries no code, even one that looks like it begins with a code word.
      {err("NOT_FOUND: session x"), "", "NOT_FOUND: session x", ""},
      // A code stated apart from a text written otherwise.
      {err_coded("SESSION_NOT_FOUND", "session not found: x"), "SESSION_NOT_FOUND",
       "session not found: x", ""},
      {err_coded("PLUGIN_NOT_FOUND", "PLUGIN_NOT_FOUND: "), "PLUGIN_NOT_FOUND",
       "PLUGIN_NOT_FOUND: ", ""},
      {err_coded("X", "X: y"), "X", "X: y", "y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.e.code, c.code);
    EXPECT_EQ(c.e.message, c.message);
    EXPECT_EQ(c.e.description(), c.description);
  }
}

TEST(Error, ContextDropsTheCodeAndKeepsTheRootResultCodes) {
  Error inner = err("NOT_FOUND", "row");
  inner.sqlite_code = 2067;
  inner.os_errno = 2;
  const Error copied = inner.context("lookup");
  Error moved = std::move(inner).context("lookup");
  const Error* both[] = {&copied, &moved};
  for (const Error* e : both) {
    EXPECT_EQ(e->code, "");  // the outer text states none
    EXPECT_EQ(e->sqlite_code, 2067);
    EXPECT_EQ(e->os_errno, 2);
    EXPECT_EQ(e->message, "lookup");
    EXPECT_EQ(e->causes, std::vector<std::string>{"NOT_FOUND: row"});
  }
}

// The forwarding macros move the error: a move-only error type would not compile otherwise.
namespace forwarding {

using Owned = std::unique_ptr<int>;

std::expected<int, Owned> value_or_owned(bool ok) {
  if (ok) return 7;
  return std::unexpected(std::make_unique<int>(42));
}

std::expected<void, Owned> done_or_owned(bool ok) {
  if (ok) return {};
  return std::unexpected(std::make_unique<int>(43));
}

std::expected<std::string, Owned> both(bool first, bool second) {
  TRY(done_or_owned(first));
  ASSIGN_OR_RETURN(int n, value_or_owned(second));
  return "n=" + std::to_string(n);
}

}  // namespace forwarding

TEST(Error, TryAndAssignOrReturnForwardTheFirstFailure) {
  struct Case {
    bool first, second;
    int error;  // 0: success
  };
  const Case cases[] = {{true, true, 0}, {false, true, 43}, {true, false, 42}, {false, false, 43}};
  for (const auto& c : cases) {
    auto r = forwarding::both(c.first, c.second);
    if (c.error == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, "n=7");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(*r.error(), c.error);
    }
  }
}

TEST(Error, AssignOrReturnWithResultsOfError) {
  auto parse = [](bool ok) -> Result<std::string> {
    if (!ok) return fail("INVALID_PARAMS", "x");
    return std::string("v");
  };
  auto use = [&](bool ok) -> Result<size_t> {
    std::string got;
    ASSIGN_OR_RETURN(got, parse(ok));
    return got.size();
  };
  ASSERT_TRUE(use(true));
  EXPECT_EQ(*use(true), 1u);
  ASSERT_FALSE(use(false));
  EXPECT_EQ(use(false).error().code, "INVALID_PARAMS");
}

#include "tools/hashline/parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tools::hashline::parse;

struct Failure {
  std::string ops;
  std::string code;
  std::string message;
};

TEST(HashlineParse, Failures) {
  const std::string pf = "EDIT_PARSE_FAILED";
  const Failure cases[] = {
      {"", pf, "ops is empty; supply at least one PUT, CUT, REM, or MV"},
      {"\n  \n\t\n", pf, "ops is empty; supply at least one PUT, CUT, REM, or MV"},
      {"[a.txt#ABCD]\n", pf, "ops is empty; supply at least one PUT, CUT, REM, or MV"},
      {"+x\n", pf, "body or context row without a header at op line 1: +x"},
      {"-old\n", pf, "body or context row without a header at op line 1: -old"},
      {"PUT 1.=1:\n+a\n\n+b\n", pf, "body or context row without a header at op line 4: +b"},
      {"[a#ABCD]\nREM\n+x", pf, "body or context row without a header at op line 3: +x"},
      {":\n", pf, "empty operation header"},
      {"put 3.=3:\n+x", pf, "unknown operation put; expected PUT, CUT, REM, or MV"},
      {"REM\n[a#ABCD]\n", pf, "unknown operation [a#ABCD]; expected PUT, CUT, REM, or MV"},
      {"PUT 1.=1:\n +x\n", pf,
       "PUT with a colon requires at least one + body row; use CUT to delete"},
      {"REM\n +x\n", pf, "unknown operation +x; expected PUT, CUT, REM, or MV"},
      {"PUT 3:\n+x", pf, "invalid locator 3; expected N.=M, N*, <N, >N, >$, or >N*"},
      {"PUT 0.=2:\n+x", pf, "line number must be a positive integer, got 0"},
      {"PUT 07.=8:\n+x", pf, "line number must be a positive integer, got 07"},
      {"PUT 5.=3:\n+x", "EDIT_RANGE_INVALID", "reversed range 5.=3"},
      {"PUT 3.=5: \n+x", pf, "line number must be a positive integer, got 5:"},
      {"PUT <:\n+x", pf, "line number must be a positive integer, got "},
      {"PUT >:\n+x", pf, "line number must be a positive integer, got "},
      {"PUT >*:\n+x", pf, "line number must be a positive integer, got "},
      {"PUT *:\n+x", pf, "line number must be a positive integer, got "},
      {"PUT 1.=x:\n+x", pf, "line number must be a positive integer, got x"},
      {"PUT <4294967296:\n+x", pf, "line number out of range: 4294967296"},
      {"PUT <99999999999999999999:\n+x", pf, "line number out of range: 99999999999999999999"},
      {"PUT:\n+x", pf, "PUT requires a locator"},
      {"PUT\n", pf, "PUT requires a locator"},
      {"PUT >3\n+x\n", pf,
       "PUT header `PUT >3` is missing a trailing `:` before + body rows; use `PUT >3:`"},
      {"PUT >3\n\n  \n+x\n", pf,
       "PUT header `PUT >3` is missing a trailing `:` before + body rows; use `PUT >3:`"},
      {"PUT >3\nREM\n", pf, "PUT without a body must paste a register (`PUT <1 @name`)"},
      {"PUT >3", pf, "PUT without a body must paste a register (`PUT <1 @name`)"},
      {"PUT >3 @a:\n+x", pf, "a register paste takes no body rows; drop the trailing colon"},
      {"PUT >3 @a b", pf, "unexpected token in PUT header: PUT >3 @a b"},
      {"PUT >3 a", pf, "register must start with @, got a"},
      {"PUT 1.=1:\n", pf, "PUT with a colon requires at least one + body row; use CUT to delete"},
      {"PUT 1.=1:\nCUT 2.=2\n", pf,
       "PUT with a colon requires at least one + body row; use CUT to delete"},
      {"CUT 1.=2 @", pf, "invalid register name @"},
      {"CUT 1.=2 @" + std::string(33, 'a'), pf, "invalid register name @" + std::string(33, 'a')},
      {"CUT 1.=2 @a.b", pf, "invalid register name @a.b"},
      {"CUT 1.=2:", pf, "CUT takes no body; drop the colon"},
      {"CUT", pf, "CUT requires a locator"},
      {"CUT 1.=2 @a x", pf, "unexpected token in CUT header: CUT 1.=2 @a x"},
      {"REM:", pf, "REM takes no body; drop the colon"},
      {"REM now", pf, "REM takes no arguments"},
      {"MV", pf, "MV requires a dest path"},
      {"MV   \r", pf, "MV requires a dest path"},
      {"MV x:", pf, "MV takes no body; drop the colon"},
      {"MV ''", pf, "MV dest is empty"},
      {"MV \"\"", pf, "MV dest is empty"},
      {"MV '", pf, "MV dest is empty"},  // a lone quote opens and closes
      {"MV \"", pf, "MV dest is empty"},
      {std::string(262145, '\n'), "INVALID_ARGUMENT", "ops payload exceeds 262144 bytes"},
  };
  for (const auto& c : cases) {
    auto r = parse_ops(c.ops);
    ASSERT_FALSE(r) << c.ops;
    EXPECT_EQ(r.error().code, c.code) << c.ops;
    EXPECT_EQ(r.error().message, c.message) << c.ops;
    EXPECT_TRUE(r.error().extra.is_object() && r.error().extra.empty());
  }
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(HashlineParse, Limits) {
  // Exactly 262,144 bytes parse; one more fails before anything is looked at.
  std::string ops = "REM\n";
  ops += std::string(262144 - ops.size(), '\n');
  ASSERT_EQ(ops.size(), 262144u);
  EXPECT_TRUE(parse_ops(ops));
  auto over = parse_ops(ops + "+");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "INVALID_ARGUMENT");

  EXPECT_EQ(parse_ops(repeat("REM\n", 200))->ops.size(), 200u);
  auto many = parse_ops(repeat("REM\n", 201));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().code, "INVALID_ARGUMENT");
  EXPECT_EQ(many.error().message, "ops exceeds 200 operations");
  // The count is decided only after every line parsed: a syntax error later wins.
  auto late = parse_ops(repeat("REM\n", 201) + "bogus\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, "EDIT_PARSE_FAILED");
}

TEST(HashlineParse, Operations) {
  auto r = parse_ops(
      "[src/a#b.rs#00ff]\r\n"
      "PUT <1:\n+first\n+  second  \r\n+\n"
      "\n"
      "  CUT 10.=12 @block\n"
      "PUT >30 @block\n"
      "PUT 3.=5 :\n+x\n"
      "PUT >$:\r\n+end\n"
      "CUT 7*\n"
      "PUT >8*:\n+b\n"
      "REM\n"
      "   MV   \"docs/new name.md\"  \n");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->header);
  EXPECT_EQ(r->header->path, "src/a#b.rs");
  EXPECT_EQ(r->header->tag, "00FF");
  const auto& ops = r->ops;
  ASSERT_EQ(ops.size(), 9u);

  EXPECT_EQ(ops[0].kind, ParsedOp::kPut);
  EXPECT_EQ(ops[0].locator, (Locator{Locator::kBefore, 1, 1}));
  EXPECT_EQ(ops[0].rows, (std::vector<std::string>{"first", "  second  \r", ""}));
  EXPECT_FALSE(ops[0].reg);

  EXPECT_EQ(ops[1].kind, ParsedOp::kCut);
  EXPECT_EQ(ops[1].locator, (Locator{Locator::kRange, 10, 12}));
  EXPECT_EQ(ops[1].reg, "block");

  EXPECT_EQ(ops[2].kind, ParsedOp::kPut);
  EXPECT_EQ(ops[2].locator, (Locator{Locator::kAfter, 30, 30}));
  EXPECT_EQ(ops[2].reg, "block");
  EXPECT_TRUE(ops[2].rows.empty());

  EXPECT_EQ(ops[3].locator, (Locator{Locator::kRange, 3, 5}));
  EXPECT_EQ(ops[3].rows, (std::vector<std::string>{"x"}));
  EXPECT_EQ(ops[4].locator.kind, Locator::kEnd);
  EXPECT_EQ(ops[4].rows, (std::vector<std::string>{"end"}));
  EXPECT_EQ(ops[5].locator, (Locator{Locator::kBlock, 7, 7}));
  EXPECT_EQ(ops[6].locator, (Locator{Locator::kAfterBlock, 8, 8}));
  EXPECT_EQ(ops[7].kind, ParsedOp::kRem);
  EXPECT_EQ(ops[8].kind, ParsedOp::kMv);
  EXPECT_EQ(ops[8].dest, "docs/new name.md");
}

TEST(HashlineParse, MoveDestinations) {
  struct Case {
    std::string ops;
    std::string dest;
  } cases[] = {
      {"MV a/b.txt", "a/b.txt"}, {"MV 'x y'", "x y"},
      {"MV \"a'\"", "a'"},       {"MV 'a\"", "'a\""},  // different quotes stay
      {"MV a b  c", "a b  c"},   {"MV '", ""},         // never reached: refused as empty
  };
  for (const auto& c : cases) {
    auto r = parse_ops(c.ops);
    if (c.dest.empty()) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << c.ops;
    EXPECT_EQ(r->ops[0].dest, c.dest);
  }
}

TEST(HashlineParse, Registers) {
  EXPECT_EQ(*parse_register("@a"), "a");
  EXPECT_EQ(*parse_register("@A_b-9"), "A_b-9");
  EXPECT_EQ(*parse_register("@" + std::string(32, 'z')), std::string(32, 'z'));
  EXPECT_FALSE(parse_register("@" + std::string(33, 'z')));
  EXPECT_FALSE(parse_register("a"));
  auto a = parse_ops("CUT 1.=1 @a\nCUT 2.=2 @A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ops[0].reg, "a");
  EXPECT_EQ(a->ops[1].reg, "A");
}

TEST(HashlineParse, Lines) {
  EXPECT_EQ(*parse_line("1"), 1u);
  EXPECT_EQ(*parse_line("4294967295"), 4294967295u);
  EXPECT_FALSE(parse_line("4294967296"));
  EXPECT_FALSE(parse_line(""));
  EXPECT_FALSE(parse_line("-1"));
  EXPECT_FALSE(parse_line("+1"));
  EXPECT_FALSE(parse_line("1 "));
  EXPECT_EQ(*parse_locator(">$"), (Locator{Locator::kEnd, 0, 0}));
  EXPECT_EQ(*parse_locator("4.=4"), (Locator{Locator::kRange, 4, 4}));
  EXPECT_FALSE(parse_locator(">$1"));
  EXPECT_FALSE(parse_locator("$"));
}

}  // namespace

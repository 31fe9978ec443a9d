#include "tools/hashline/apply.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "tools/hashline/tag.h"

namespace apply_test {

namespace {

using nlohmann::json;
using tools::hashline::LineSet;
using tools::hashline::apply::apply_edit;
using tools::hashline::apply::EditSuccess;
using tools::hashline::store::HashlineContext;
using tools::hashline::store::HashlineStore;
namespace tag = tools::hashline::tag;

constexpr const char* kPath = "f.txt";
constexpr const char* kKey = "/w/f.txt";

// n lines "l1".."ln", each ended by LF.
std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

class HashlineApplyTest : public ::testing::Test {
 protected:
  std::shared_ptr<HashlineStore> store = HashlineStore::create();
  std::optional<HashlineContext> ctx = HashlineContext{"s", store};

  // Records `text` as read by this session with the given lines seen (all when none given).
  std::string read(const std::string& text, std::optional<LineSet> seen = std::nullopt) {
    const std::string t = tag::tag_of_lf_text(tag::normalize_file(text).text);
    if (!seen) {
      seen = LineSet();
      const size_t n = tag::count_lines(text);
      if (n > 0) seen->insert_range(1, static_cast<uint32_t>(n));
    }
    store->record("s", kKey, tag::normalize_file(text).text, t, std::move(seen));
    return t;
  }

  tools::ToolResult<EditSuccess> edit(const std::string& file, const std::string& ops,
                                      std::optional<std::string> given_tag = std::nullopt,
                                      bool with_store = true) {
    const std::string t =
        given_tag ? *given_tag : tag::tag_of_lf_text(tag::normalize_file(file).text);
    return apply_edit(kPath, kKey, t, ops, file, with_store ? ctx : std::nullopt);
  }

  // Without a store: no register or provenance checks, only the plan and the text.
  std::string text_after(const std::string& file, const std::string& ops) {
    auto r = edit(file, ops, std::nullopt, false);
    EXPECT_TRUE(r) << ops << ": " << (r ? "" : r.error().message);
    return r ? r->text : "<failed>";
  }
};

// Texts produced from small files.
TEST_F(HashlineApplyTest, Results) {
  struct Case {
    std::string file;
    std::string ops;
    std::string text;
  } cases[] = {
      {"a\nb\nc\n", "PUT 2.=2:\n+B", "a\nB\nc\n"},
      {"a\nb\nc\n", "PUT 2.=3:\n+x\n+y\n+z", "a\nx\ny\nz\n"},
      {"a\nb\nc\n", "PUT <1:\n+h", "h\na\nb\nc\n"},
      {"a\nb\nc\n", "PUT <2:\n+h", "a\nh\nb\nc\n"},
      {"a\nb\nc\n", "PUT >1:\n+h", "a\nh\nb\nc\n"},
      {"a\nb\nc\n", "PUT >3:\n+t", "a\nb\nc\nt\n"},
      {"a\nb\nc\n", "PUT >$:\n+t", "a\nb\nc\nt\n"},
      {"a\nb\nc\n", "CUT 1.=3", "\n"},
      {"a\nb\nc\n", "CUT 2.=2", "a\nc\n"},
      {"a\nb\nc", "CUT 3.=3", "a\nb"},
      {"a", "PUT >$:\n+x", "a\nx"},
      {"", "PUT >$:\n+x", "x\n"},
      {"", "PUT <1:\n+x", "x\n"},
      {"", "PUT 1.=1:\n+x", "x\n"},
      // An empty file's gap 1 comes after its gap 0.
      {"", "PUT >1:\n+x", "x\n"},
      {"", "PUT >1:\n+second\nPUT <1:\n+first", "first\nsecond\n"},
      {"a\nb\nc\nd\ne\n", "CUT 3.=4\nPUT <3:\n+x", "a\nb\nx\ne\n"},
      {"a\nb\nc\nd\ne\n", "PUT 2.=4:\n+x\nPUT >2:\n+y\nPUT >3:\n+z", "a\nx\ny\nz\ne\n"},
      {"a\nb\n", "PUT 1.=1:\n+\n+  ", "\n  \nb\n"},
      {"\n", "PUT 1.=1:\n+x", "x\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_after(c.file, c.ops), c.text) << c.file << " | " << c.ops;
}

TEST_F(HashlineApplyTest, SuccessFields) {
  const std::string file =
      "\xEF\xBB\xBF"
      "a\r\nb\r\n";
  read(file);
  auto r = edit(file, "PUT 2.=2:\n+B\nCUT 1.=1\nMV 'docs/x y.txt'");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "B\n");
  EXPECT_TRUE(r->crlf);
  EXPECT_TRUE(r->bom);
  EXPECT_EQ(r->tag, tag::tag_of_lf_text("B\n"));
  EXPECT_EQ(r->applied, (std::vector<std::string>{"PUT 2.=2:", "CUT 1.=1:", "MV docs/x y.txt"}));
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->move_to, "docs/x y.txt");
  EXPECT_FALSE(r->remove);
  EXPECT_EQ(tag::encode_bytes(r->text, r->crlf, r->bom),
            "\xEF\xBB\xBF"
            "B\r\n");
}

TEST_F(HashlineApplyTest, Echoes) {
  read(numbered(40));
  store->put_register("s", "r", {"p"});
  auto r =
      edit(numbered(40), "PUT 2.=2:\n+x\nCUT 4.=6 @c\nPUT <8:\n+y\nPUT >10 @r\nPUT >$:\n+z\nMV d");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->applied, (std::vector<std::string>{
                            "PUT 2.=2:", "CUT 4.=6:", "PUT <8:", "PUT >10:", "PUT >$:", "MV d"}));
}

TEST_F(HashlineApplyTest, RemoveAndMove) {
  const std::string file = "a\n";
  read(file);
  auto rem = edit(file, "REM", "b4c7");  // any well-formed tag: REM is position-stable
  ASSERT_TRUE(rem);
  EXPECT_TRUE(rem->remove);
  EXPECT_EQ(rem->text, "a\n");
  EXPECT_EQ(rem->tag, "B4C7");
  EXPECT_EQ(rem->applied, (std::vector<std::string>{"REM"}));
  EXPECT_FALSE(rem->move_to);

  // MV alone succeeds though the text does not change.
  auto mv = edit(file, "MV other.txt");
  ASSERT_TRUE(mv);
  EXPECT_EQ(mv->text, "a\n");
  EXPECT_EQ(mv->move_to, "other.txt");
}

struct Refusal {
  std::string file;
  std::string ops;
  std::string code;
  std::string message;
};

void expect_refusals(const std::vector<Refusal>& cases,
                     std::function<tools::ToolResult<EditSuccess>(const Refusal&)> run) {
  for (const auto& c : cases) {
    auto r = run(c);
    ASSERT_FALSE(r) << c.ops;
    EXPECT_EQ(r.error().code, c.code) << c.ops;
    EXPECT_EQ(r.error().message, c.message) << c.ops;
    EXPECT_EQ(r.error().extra, json::object()) << c.ops;
  }
}

// Refusals without extra details, against a file whose every line was seen.
TEST_F(HashlineApplyTest, RefusalsWithoutExtra) {
  const std::string five = numbered(5);
  std::string long_lines;
  for (int i = 0; i < 1100; ++i) long_lines.append(999, 'x') += '\n';
  std::string rows_ok = "PUT >$:\n", rows_over = "PUT >$:\n";
  for (int i = 0; i < 100000; ++i) rows_ok += "+\n";
  rows_over = rows_ok + "+\n";
  const std::vector<Refusal> cases = {
      {five, "nonsense", "EDIT_PARSE_FAILED",
       "unknown operation nonsense; expected PUT, CUT, REM, or MV"},
      {five, "PUT 2.=1:\n+x", "EDIT_RANGE_INVALID", "reversed range 2.=1"},
      {five, "[g.txt#" + tag::tag_of_lf_text(five) + "]\nREM", "INVALID_ARGUMENT",
       "ops header [g.txt#" + tag::tag_of_lf_text(five) +
           "] disagrees with path=f.txt tag=" + tag::tag_of_lf_text(five)},
      {five, "[f.txt#0000]\nREM", "INVALID_ARGUMENT",
       "ops header [f.txt#0000] disagrees with path=f.txt tag=" + tag::tag_of_lf_text(five)},
      {five, "PUT >1 @nope", "EDIT_REGISTER_EMPTY", "register @nope is empty; CUT into it first"},
      {numbered(5000), "CUT 1.=4097", "INVALID_ARGUMENT", "CUT capture exceeds 4096 lines"},
      {long_lines, "CUT 1.=1050", "INVALID_ARGUMENT", "CUT capture exceeds 1048576 bytes"},
      {five, "CUT 1.=9", "EDIT_RANGE_INVALID", "line 9 is out of bounds (file has 5 lines)"},
      {five, "PUT 6.=6:\n+x", "EDIT_RANGE_INVALID", "line 6 is out of bounds (file has 5 lines)"},
      {five, "PUT <6:\n+x", "EDIT_RANGE_INVALID", "line 6 is out of bounds (file has 5 lines)"},
      {five, "PUT >6:\n+x", "EDIT_RANGE_INVALID", "line 6 is out of bounds (file has 5 lines)"},
      {"", "PUT >2:\n+x", "EDIT_RANGE_INVALID", "line 2 is out of bounds in an empty file"},
      {"", "CUT 1.=2", "EDIT_RANGE_INVALID", "line 2 is out of bounds in an empty file"},
      {five, "PUT 2.=3:\n+x\nCUT 3.=4", "EDIT_RANGE_INVALID",
       "overlapping or duplicate anchor on line 3"},
      {five, "CUT 2.=2\nCUT 1.=5", "EDIT_RANGE_INVALID",
       "overlapping or duplicate anchor on line 2"},
      {five, "PUT >2:\n+x\nPUT <3:\n+y", "EDIT_RANGE_INVALID",
       "two ops target the same insert gap (index 2)"},
      {five, "PUT >4:\n+x\nPUT 5.=5:\n+y", "EDIT_RANGE_INVALID",
       "two ops target the same insert gap (index 4)"},
      {five, "PUT >5:\n+x\nPUT >$:\n+y", "EDIT_RANGE_INVALID",
       "two ops target the same insert gap (index 5)"},
      {five, "PUT 3*:\n+x", "EDIT_BLOCK_UNRESOLVED",
       "block locator on line 3 is not resolved in this release; use PUT 3.=3: or a concrete "
       "range instead"},
      {five, "PUT >4*:\n+x", "EDIT_BLOCK_UNRESOLVED",
       "block locator on line 4 is not resolved in this release; use PUT 4.=4: or a concrete "
       "range instead"},
      {five, "CUT 2*", "EDIT_BLOCK_UNRESOLVED",
       "block locator on line 2 is not resolved in this release; use PUT 2.=2: or a concrete "
       "range instead"},
      {five, "CUT <3", "EDIT_PARSE_FAILED", "CUT requires a range (N.=M) or a block (N*)"},
      {five, "CUT >$", "EDIT_PARSE_FAILED", "CUT requires a range (N.=M) or a block (N*)"},
      {five, rows_over, "EDIT_AMPLIFICATION_LIMIT", "lowering exceeded 100000 IR lines"},
      {five, "REM\nREM", "EDIT_RANGE_INVALID", "duplicate REM in one call"},
      {five, "MV a\nMV b", "EDIT_RANGE_INVALID", "duplicate MV in one call"},
      {five, "REM\nMV a", "EDIT_RANGE_INVALID", "REM and MV cannot share one Edit call"},
      {five, "PUT >$:\n+x\nREM", "EDIT_RANGE_INVALID", "REM cannot combine with PUT or CUT"},
      {five, "CUT 1.=1\nREM", "EDIT_RANGE_INVALID", "REM cannot combine with PUT or CUT"},
      {"a\nb\nc\n", "PUT 2.=2:\n+b", "EDIT_NO_CHANGE",
       "apply produced identical text; widen or shrink the range so it names changed lines only"},
      {"a\nb\nc\n", "CUT 2.=2\nPUT <2:\n+b", "EDIT_NO_CHANGE",
       "apply produced identical text; widen or shrink the range so it names changed lines only"},
  };
  expect_refusals(cases, [&](const Refusal& c) {
    read(c.file);
    return edit(c.file, c.ops);
  });

  // Rows totalling 100,000 are accepted.
  read(five);
  EXPECT_TRUE(edit(five, rows_ok));
  // A change with a move is no refusal.
  read("a\nb\nc\n");
  EXPECT_TRUE(edit("a\nb\nc\n", "PUT 2.=2:\n+b\nMV x"));
}

TEST_F(HashlineApplyTest, TagForm) {
  const std::string file = "a\n";
  for (std::string bad : {"ABC", "ABCDE", "XYZW", "", " ABC"}) {
    auto r = edit(file, "not even ops", bad);  // the tag is checked before the ops are parsed
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "EDIT_TAG_REQUIRED");
    EXPECT_EQ(r.error().message,
              "tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or Edit result");
  }
  const std::string live = read(file);
  std::string lower = live;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ok = edit(file, "PUT 1.=1:\n+b", lower);
  ASSERT_TRUE(ok) << ok.error().message;
  // A header tag in either case is compared upper-cased.
  EXPECT_TRUE(edit(file, "[f.txt#" + lower + "]\nPUT 1.=1:\n+b", live));
}

TEST_F(HashlineApplyTest, RegistersWithoutStore) {
  const std::string file = numbered(5);
  auto paste = edit(file, "PUT >1 @a", std::nullopt, false);
  ASSERT_FALSE(paste);
  EXPECT_EQ(paste.error().code, "EDIT_REGISTER_EMPTY");
  EXPECT_EQ(paste.error().message, "register @a is empty; CUT into it first");
  auto cut = edit(file, "CUT 1.=2 @a", std::nullopt, false);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "EDIT_REGISTER_EMPTY");
  EXPECT_EQ(cut.error().message, "named register @a needs a session snapshot store");
  // Without a register a cut needs no store, and nothing checks provenance.
  auto plain = edit(file, "CUT 1.=2", std::nullopt, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->text, "l3\nl4\nl5\n");
}

TEST_F(HashlineApplyTest, RegisterMovesWithinOneCall) {
  const std::string file = numbered(12);
  read(file);
  auto moved = edit(file, "CUT 3.=5 @a\nPUT >10 @a");
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->text, "l1\nl2\nl6\nl7\nl8\nl9\nl10\nl3\nl4\nl5\nl11\nl12\n");

  // Reversed, the paste comes first: the register holds what the last call cut.
  auto reversed = edit(file, "PUT >10 @a\nCUT 3.=5 @a");
  ASSERT_TRUE(reversed);
  EXPECT_EQ(reversed->text, "l1\nl2\nl6\nl7\nl8\nl9\nl10\nl3\nl4\nl5\nl11\nl12\n");
  auto never = edit(file, "PUT >10 @b\nCUT 3.=5 @b");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().code, "EDIT_REGISTER_EMPTY");
  // The paste came first, so the refusal came before the cut could fill @b.
  EXPECT_FALSE(store->get_register("s", "b"));

  // An older register content is pasted when a later CUT in the call writes it again.
  store->put_register("s", "c", {"old"});
  auto older = edit(file, "PUT >10 @c\nCUT 1.=1 @c");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->text, "l2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nold\nl11\nl12\n");
  EXPECT_EQ(store->get_register("s", "c"), (std::vector<std::string>{"l1"}));
}

TEST_F(HashlineApplyTest, RegisterWritesSurviveRefusals) {
  const std::string file = numbered(6);
  read(file);
  auto r = edit(file, "CUT 2.=3 @keep\nPUT >4:\n+x", "0000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EDIT_TAG_UNKNOWN");
  EXPECT_EQ(store->get_register("s", "keep"), (std::vector<std::string>{"l2", "l3"}));
  // A cut reaching past the end is not captured; planning refuses it.
  auto past = edit(file, "CUT 5.=9 @late");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "line 9 is out of bounds (file has 6 lines)");
  EXPECT_FALSE(store->get_register("s", "late"));
}

TEST_F(HashlineApplyTest, StaleTags) {
  const std::string old_file = "a\nb\nc\n";
  const std::string file = "a\nB\nc\n";
  const std::string old_tag = read(old_file);
  const std::string live_tag = read(file);
  ASSERT_NE(old_tag, live_tag);

  // Position-stable operations go through with a note.
  auto tail = edit(file, "PUT >$:\n+t", old_tag);
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_EQ(tail->text, "a\nB\nc\nt\n");
  EXPECT_EQ(tail->warnings,
            (std::vector<std::string>{"stale tag " + old_tag +
                                      " applied at file head/tail; live tag is " + live_tag}));
  EXPECT_TRUE(edit(file, "PUT <1:\n+h\nMV z", old_tag));

  // A known but outdated tag: mismatch, with the anchors.
  auto mismatch = edit(file, "PUT >1:\n+x\nPUT 3.=3:\n+y\nPUT >$:\n+z\nPUT <1:\n+w", old_tag);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "EDIT_TAG_MISMATCH");
  EXPECT_EQ(mismatch.error().message, "tag " + old_tag + " does not hash the live file (live tag " +
                                          live_tag + "); Read f.txt and retry with the live tag");
  EXPECT_EQ(mismatch.error().extra,
            (json{{"anchors", {1, 3}}, {"expectedTag", old_tag}, {"liveTag", live_tag}}));
  EXPECT_EQ(mismatch.error().extra.dump(), "{\"anchors\":[1,3],\"expectedTag\":\"" + old_tag +
                                               "\",\"liveTag\":\"" + live_tag + "\"}");

  // A tag this session never recorded: unknown, without anchors.
  auto unknown = edit(file, "PUT >1:\n+x", "0000");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "EDIT_TAG_UNKNOWN");
  EXPECT_EQ(unknown.error().message,
            "tag 0000 is well-formed but this session never recorded it for f.txt; Read the file "
            "and retry with the live tag " +
                live_tag);
  EXPECT_EQ(unknown.error().extra, (json{{"expectedTag", "0000"}, {"liveTag", live_tag}}));

  // Without a store every stale tag is a mismatch.
  auto no_store = edit(file, "PUT >1:\n+x", "0000", false);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().code, "EDIT_TAG_MISMATCH");

  // Planning comes first: an out-of-range line with a stale tag is a range error.
  auto range = edit(file, "PUT >9:\n+x", "0000");
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().code, "EDIT_RANGE_INVALID");

  // After drop_all every tag is unknown again.
  store->drop_all();
  auto dropped = edit(file, "PUT >1:\n+x", old_tag);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, "EDIT_TAG_UNKNOWN");
}

TEST_F(HashlineApplyTest, ProvenanceNeedsAnchorsSeen) {
  const std::string file = numbered(10);
  struct Case {
    std::string ops;
    bool needs_line_5;
  } cases[] = {
      {"PUT <1:\n+x", false}, {"PUT >$:\n+x", false},  {"PUT <5:\n+x", true},
      {"PUT >5:\n+x", true},  {"PUT 5.=7:\n+x", true}, {"PUT <6:\n+x", false},
      {"CUT 4.=6", true},     {"PUT >4:\n+x", false},
  };
  for (const auto& c : cases) {
    store->drop_all();
    // Everything but line 5 was shown.
    LineSet seen;
    seen.insert_range(1, 4);
    seen.insert_range(6, 10);
    read(file, seen);
    auto r = edit(file, c.ops);
    EXPECT_EQ(!r, c.needs_line_5) << c.ops;
    if (!r) {
      EXPECT_EQ(r.error().code, "EDIT_LINES_UNSEEN") << c.ops;
    }
  }
}

TEST_F(HashlineApplyTest, CompleteRevealMergesAndRetryPasses) {
  const std::string file = numbered(12);
  LineSet seen{1, 2, 3, 5, 6, 7, 8, 10};
  read(file, seen);
  const std::string ops = "PUT 4.=4:\n+four\nPUT >9:\n+nine";
  auto r = edit(file, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EDIT_LINES_UNSEEN");
  EXPECT_EQ(r.error().message,
            "anchors reference lines never displayed (4, 9). The current content is inlined; "
            "retry the same tag unchanged");
  const json expected = {{"merged", true},
                         {"revealTruncated", false},
                         {"unseenCount", 2},
                         {"unseenLines",
                          {{{"clipped", false}, {"line", 4}, {"text", "l4"}},
                           {{"clipped", false}, {"line", 9}, {"text", "l9"}}}}};
  EXPECT_EQ(r.error().extra, expected);
  EXPECT_EQ(r.error().extra.dump(),
            "{\"merged\":true,\"revealTruncated\":false,\"unseenCount\":2,\"unseenLines\":[{"
            "\"clipped\":false,\"line\":4,\"text\":\"l4\"},{\"clipped\":false,\"line\":9,"
            "\"text\":\"l9\"}]}");
  // The reveal marked both lines seen: the same call now passes.
  auto retry = edit(file, ops);
  ASSERT_TRUE(retry) << retry.error().message;
  EXPECT_EQ(store->latest_matching_text("s", kKey, file)->seen->size(), 10u);
}

TEST_F(HashlineApplyTest, FortyAndFortyOneUnseenLines) {
  const std::string file = numbered(50);
  read(file, LineSet{});
  auto forty = edit(file, "PUT 1.=40:\n+x");
  ASSERT_FALSE(forty);
  EXPECT_EQ(forty.error().extra["unseenCount"], 40);
  EXPECT_EQ(forty.error().extra["unseenLines"].size(), 40u);
  EXPECT_EQ(forty.error().extra["merged"], true);
  EXPECT_EQ(forty.error().extra["revealTruncated"], false);
  EXPECT_TRUE(edit(file, "PUT 1.=40:\n+x"));

  store->drop_all();
  read(file, LineSet{});
  auto over = edit(file, "PUT 1.=41:\n+x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "EDIT_LINES_UNSEEN");
  EXPECT_EQ(over.error().message,
            "anchors reference 41 unseen line(s); the reveal is truncated \u2014 re-read the range "
            "and retry");
  const json& extra = over.error().extra;
  EXPECT_FALSE(extra.contains("merged"));
  EXPECT_EQ(extra["revealTruncated"], true);
  EXPECT_EQ(extra["unseenCount"], 41);
  ASSERT_EQ(extra["unseenLines"].size(), 40u);
  EXPECT_EQ(extra["unseenLines"][39]["line"], 40);
  // Nothing was marked seen.
  EXPECT_TRUE(store->latest_matching_text("s", kKey, file)->seen->empty());
}

TEST_F(HashlineApplyTest, RevealCutsAtFiveHundredTwelveCharacters) {
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "\xC3\xA9";  // 600 characters, 1,200 bytes
  std::string exact(512, 'e');
  const std::string file = "a\n" + wide + "\n" + exact + "\n";
  read(file, LineSet{1});
  auto r = edit(file, "PUT 2.=3:\n+x");
  ASSERT_FALSE(r);
  const json& lines = r.error().extra["unseenLines"];
  EXPECT_EQ(lines[0]["clipped"], true);
  EXPECT_EQ(lines[0]["text"], wide.substr(0, 1024));
  EXPECT_EQ(lines[1]["clipped"], false);
  EXPECT_EQ(lines[1]["text"], exact);
  // A cut reveal is not complete: nothing merged.
  EXPECT_EQ(r.error().extra["revealTruncated"], true);
  EXPECT_FALSE(r.error().extra.contains("merged"));
  EXPECT_EQ(r.error().message,
            "anchors reference 2 unseen line(s); the reveal is truncated \u2014 re-read the range "
            "and retry");
}

// Line 1 of an empty file is a real anchor: a read of the empty file showed no line, so the
// first edit reveals it (as empty) and the retry goes through.
TEST_F(HashlineApplyTest, EmptyFileLineOneIsRevealedFirst) {
  read("");
  auto first = edit("", "PUT >1:\n+x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, "EDIT_LINES_UNSEEN");
  EXPECT_EQ(first.error().extra["unseenLines"],
            (json{{{"clipped", false}, {"line", 1}, {"text", ""}}}));
  auto retry = edit("", "PUT >1:\n+x");
  ASSERT_TRUE(retry) << retry.error().message;
  EXPECT_EQ(retry->text, "x\n");
  auto cut = edit("", "CUT 1.=1");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, "EDIT_NO_CHANGE");
}

TEST_F(HashlineApplyTest, NoSnapshotMeansNoProvenanceCheck) {
  const std::string file = numbered(5);
  // Never recorded: the live tag is enough.
  EXPECT_TRUE(edit(file, "PUT 3.=3:\n+x"));
  // A snapshot without a seen set turns the check off.
  store->record("s", kKey, file, tag::tag_of_lf_text(file), std::nullopt);
  EXPECT_TRUE(edit(file, "PUT 3.=3:\n+x"));
}

TEST_F(HashlineApplyTest, UnusableStoreAnswersEmpty) {
  const std::string old_file = "a\nb\n";
  const std::string file = "a\nc\n";
  const std::string old_tag = read(old_file);
  read(file, LineSet{});
  store->put_register("s", "r", {"x"});
  store->fail_next_operation_for_testing();
  store->drop_all();  // fails inside the lock: the store is now unusable
  ASSERT_FALSE(store->usable());

  auto paste = edit(file, "PUT >1 @r");
  ASSERT_FALSE(paste);
  EXPECT_EQ(paste.error().code, "EDIT_REGISTER_EMPTY");
  // A cut into a register goes through; the register is not kept.
  auto cut = edit(file, "CUT 1.=1 @r");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(store->get_register("s", "r"));
  // Stale tags are unknown; provenance is not checked (line 2 was never seen).
  auto stale = edit(file, "PUT 2.=2:\n+y", old_tag);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "EDIT_TAG_UNKNOWN");
  EXPECT_TRUE(edit(file, "PUT 2.=2:\n+y"));
}

}  // namespace

// A large plain file edited with render_later comes back in pieces that join into exactly the
// text the engine renders otherwise, with the same shared start (from which the tag is hashed)
// and the same refusals, an edit that changes nothing included.
TEST(HashlineApplyPieces, PiecesJoinIntoTheRenderedText) {
  using tools::hashline::apply::LiveText;
  const std::string big = numbered(20000);  // well over the size pieces are kept for
  const std::string no_final_lf = big.substr(0, big.size() - 1);
  struct Case {
    const std::string* file;
    std::string ops;
    std::string code;  // of the refusal, or empty
  } cases[] = {
      {&big, "PUT 10000.=10000:\n+changed", ""},
      {&big, "PUT <1:\n+head", ""},
      {&big, "PUT >$:\n+tail", ""},
      {&big, "CUT 2.=4000", ""},
      {&big, "CUT 16001.=20000", ""},
      {&big, "PUT 3.=4:\n+x\nPUT >10:\n+y\n+z\nCUT 15000.=15001", ""},
      {&big, "PUT 2.=3:\n+l2\n+l3\n+l3", ""},
      {&big, "PUT 5.=5:\n+l5\n+l6\nCUT 6.=6", "EDIT_NO_CHANGE"},
      {&big, "PUT 7.=7:\n+l7", "EDIT_NO_CHANGE"},
      {&big, "PUT 20000.=20000:\n+l20000", "EDIT_NO_CHANGE"},
      {&no_final_lf, "PUT 20000.=20000:\n+last", ""},
      {&no_final_lf, "PUT >$:\n+after", ""},
      {&big, "PUT 20001.=20001:\n+x", "EDIT_RANGE_INVALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    const std::string t = tag::tag_of_lf_text(*c.file);
    auto run = [&](bool render_later) {
      LiveText live;
      live.file = tag::normalize_file(*c.file);
      live.hash_later = true;
      live.render_later = render_later;
      return apply_edit(kPath, kKey, t, c.ops, std::move(live), std::nullopt);
    };
    auto whole = run(false);
    auto pieces = run(true);
    ASSERT_EQ(whole.has_value(), pieces.has_value());
    if (!whole) {
      EXPECT_EQ(whole.error().code, c.code);
      EXPECT_EQ(pieces.error().code, c.code);
      continue;
    }
    ASSERT_TRUE(c.code.empty());
    EXPECT_TRUE(whole->rendered);
    ASSERT_FALSE(pieces->rendered);
    EXPECT_TRUE(pieces->text.empty());
    const std::string joined = tools::hashline::apply::join_pieces(pieces->pieces);
    EXPECT_TRUE(joined == whole->text);
    EXPECT_EQ(pieces->common, whole->common);
    const tag::TagMarks none;
    EXPECT_EQ(tag::tag_of_edited_text(joined, pieces->common, none), tag::tag_of_lf_text(joined));
  }
}

// Pieces are only for large plain files that stay where they are.
TEST(HashlineApplyPieces, OtherEditsComeBackRendered) {
  using tools::hashline::apply::LiveText;
  const std::string big = numbered(20000);
  std::string crlf;
  for (char ch : big) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  struct Case {
    const char* name;
    std::string file;
    std::string ops;
  } cases[] = {
      {"small file", numbered(10), "PUT 2.=2:\n+x"},
      {"CRLF endings", crlf, "PUT 2.=2:\n+x"},
      {"byte-order mark", "\xEF\xBB\xBF" + big, "PUT 2.=2:\n+x"},
      {"moved", big, "PUT 2.=2:\n+x\nMV other.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveText live;
    live.file = tag::normalize_file(c.file);
    const std::string t = tag::tag_of_lf_text(live.file.text);
    live.hash_later = true;
    live.render_later = true;
    auto r = apply_edit(kPath, kKey, t, c.ops, std::move(live), std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->rendered);
    EXPECT_TRUE(r->pieces.empty());
    EXPECT_FALSE(r->text.empty());
  }
}

}  // namespace apply_test

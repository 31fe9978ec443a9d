#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/file_faults.h"
#include "fixture.h"
#include "tools/hashline/tag.h"

namespace file_tools_test {
namespace {

namespace tag = tools::hashline::tag;

std::string key_of(const fs::path& p) { return tools::hashline::store::canonical_key(p); }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Write

TEST(WriteTool, CreatesFoldersAndRecordsTheContent) {
  Workspace w;
  auto r = w.write({{"path", "new/dir/f.txt"}, {"content", "héllo\nworld\n"}});
  ASSERT_TRUE(r) << outcome(r);
  const std::string t = tag::tag_of_lf_text("héllo\nworld\n");
  const json expected = {{"path", "new/dir/f.txt"},
                         {"root", "workspace"},
                         {"bytes", 13},
                         {"tag", t},
                         {"header", "[new/dir/f.txt#" + t + "]"}};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(w.get("new/dir/f.txt"), "héllo\nworld\n");
  auto snap = w.store().lookup_tag("s1", key_of(w / "new/dir/f.txt"), t);
  ASSERT_TRUE(snap && snap->seen);
  EXPECT_EQ(snap->seen->to_vector(), (std::vector<uint32_t>{1, 2}));
  // No temporary file is left beside it.
  EXPECT_EQ(names_in(w / "new/dir"), std::vector<std::string>{"f.txt"});
}

TEST(WriteTool, PastedReadMarkupIsStripped) {
  Workspace w;
  w.put("a.txt", "one\ntwo\n");
  auto read = w.read({{"path", "a.txt"}});
  ASSERT_TRUE(read);
  auto r = w.write({{"path", "b.txt"}, {"content", (*read)["content"].get<std::string>() + "\n"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(w.get("b.txt"), "one\ntwo\n");
  EXPECT_EQ((*r)["bytes"], 8);
}

TEST(WriteTool, RefusalsAndFailures) {
  Workspace w;
  fs::create_directories(w / "folder");
  w.put("plain", "x");
  struct Case {
    json args;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{{"content", "x"}}, "INVALID_ARGUMENT: path required"},
      {{{"path", "a.txt"}}, "INVALID_ARGUMENT: content required"},
      {{{"path", "a.txt"}, {"content", 5}}, "INVALID_ARGUMENT: content required"},
      {{{"path", "sub/.env"}, {"content", "x"}}, "WORKSPACE_PATH_DENIED: sub/.env is blocked"},
      {{{"path", "../escape.txt"}, {"content", "x"}},
       "PATH_OUTSIDE_WORKSPACE: PATH_OUTSIDE_WORKSPACE"},
      {{{"path", "folder"}, {"content", "x"}}, "TOOL_FAILED: write failed: Is a directory"},
      {{{"path", "plain/under.txt"}, {"content", "x"}}, "TOOL_FAILED: mkdir failed: "},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(outcome(w.write(c.args)).starts_with(c.prefix))
        << c.args.dump() << " -> " << outcome(w.write(c.args));
  }
  EXPECT_FALSE(fs::exists(w / "sub"));
  EXPECT_FALSE(fs::exists(w.root().parent_path() / "escape.txt"));
  EXPECT_EQ(w.store().session_count(), 0u);
}

TEST(WriteTool, KeepsPermissionBitsAndHardLinks) {
  Workspace w;
  w.put("private.txt", "old\n");
  ASSERT_EQ(::chmod((w / "private.txt").c_str(), 0600), 0);
  ASSERT_TRUE(w.write({{"path", "private.txt"}, {"content", "new\n"}}));
  struct stat st {};
  ASSERT_EQ(::stat((w / "private.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A file with a second name is written in place, so both names see the new content.
  w.put("linked.txt", "old\n");
  fs::create_hard_link(w / "linked.txt", w / "other-name.txt");
  ASSERT_TRUE(w.write({{"path", "linked.txt"}, {"content", "shared\n"}}));
  EXPECT_EQ(w.get("other-name.txt"), "shared\n");
}

TEST(WriteTool, AFailedWriteLeavesTheOldContentWhole) {
  Workspace w;
  w.put("keep.txt", "precious\n");
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kWrite, ENOSPC);
    auto r = w.write({{"path", "keep.txt"}, {"content", "replacement\n"}});
    EXPECT_TRUE(outcome(r).starts_with("TOOL_FAILED: write failed: No space left on device"))
        << outcome(r);
  }
  EXPECT_EQ(w.get("keep.txt"), "precious\n");
  EXPECT_EQ(names_in(w.root()), std::vector<std::string>{"keep.txt"});
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kSync, EIO);
    EXPECT_TRUE(outcome(w.write({{"path", "keep.txt"}, {"content", "x\n"}}))
                    .starts_with("TOOL_FAILED: write failed: Input/output error"));
  }
  EXPECT_EQ(w.get("keep.txt"), "precious\n");
}

TEST(WriteTool, AFolderThatTakesNoNewEntryIsWrittenInPlace) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
  Workspace w;
  w.put("locked/f.txt", "old\n");
  ASSERT_EQ(::chmod((w / "locked").c_str(), 0555), 0);
  auto r = w.write({{"path", "locked/f.txt"}, {"content", "new\n"}});
  ::chmod((w / "locked").c_str(), 0755);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(w.get("locked/f.txt"), "new\n");
}

// ---- Edit, replacement form

TEST(EditTool, ReplacementFormMatchesExactlyOnce) {
  struct Case {
    std::string before, old_s, new_s, result, after;
  };
  const std::vector<Case> cases = {
      {"aaa\n", "aa", "b", "ok", "ba\n"},
      {"aba\n", "a", "c",
       "EDIT_LEGACY_MATCH_FAILED: old_string must match exactly once; found 2 "
       "matches in f.txt",
       "aba\n"},
      {"xyz\n", "q", "c",
       "EDIT_LEGACY_MATCH_FAILED: old_string not found in f.txt; re-read the "
       "file to verify the content",
       "xyz\n"},
      {"héllo\n", "", "c",
       "EDIT_LEGACY_MATCH_FAILED: old_string must match exactly once; found "
       "7 matches in f.txt",
       "héllo\n"},
      {"", "", "one\ntwo\n", "ok", "one\ntwo\n"},
      {"same\n", "same", "same",
       "EDIT_NO_CHANGE: new_string is identical to old_string; nothing "
       "to change",
       "same\n"},
      {"a\r\nb\r\n", "a\r\nb", "x",
       "EDIT_LEGACY_MATCH_FAILED: old_string not found in f.txt; "
       "re-read the file to verify the content",
       "a\r\nb\r\n"},
      {"a\r\nb\r\nc\r\n", "b", "B\nB2", "ok", "a\r\nB\r\nB2\r\nc\r\n"},
      {"\xEF\xBB\xBFone\ntwo\n", "two", "2", "ok", "\xEF\xBB\xBFone\n2\n"},
  };
  for (const Case& c : cases) {
    Workspace w;
    w.put("f.txt", c.before);
    auto r = w.edit({{"path", "f.txt"}, {"old_string", c.old_s}, {"new_string", c.new_s}});
    EXPECT_EQ(outcome(r), c.result) << json(c.before).dump();
    EXPECT_EQ(w.get("f.txt"), c.after) << json(c.before).dump();
  }
}

TEST(EditTool, ReplacementWithinOneLineIsOnePut) {
  Workspace w;
  w.put("f.txt", "a\nb\nc\n");
  auto r = w.edit({{"path", "f.txt"}, {"old_string", "b"}, {"new_string", "B"}});
  ASSERT_TRUE(r) << outcome(r);
  const std::string t = tag::tag_of_lf_text("a\nB\nc\n");
  const json expected = {{"path", "f.txt"},
                         {"root", "workspace"},
                         {"tag", t},
                         {"header", "[f.txt#" + t + "]"},
                         {"ops", json::array({"PUT 2.=2: +1"})},
                         {"warnings", json::array()}};
  EXPECT_EQ((*r)["path"], expected["path"]);
  EXPECT_EQ((*r)["tag"], t);
  EXPECT_EQ((*r)["header"], expected["header"]);
  EXPECT_EQ((*r)["ops"].size(), 1u);
  EXPECT_EQ((*r)["warnings"], json::array());
  EXPECT_EQ(w.get("f.txt"), "a\nB\nc\n");
  // The written version is the session's current one: a tagged edit with the new tag passes.
  auto next = w.edit({{"path", "f.txt"}, {"tag", t}, {"ops", "PUT 3.=3:\n+C\n"}});
  ASSERT_TRUE(next) << outcome(next);
  EXPECT_EQ(w.get("f.txt"), "a\nB\nC\n");
}

TEST(EditTool, LegacyReplaceOps) {
  struct Case {
    std::string text, old_s, new_s;
    std::optional<std::string> ops;
  };
  const std::vector<Case> cases = {
      {"a\nb\nc\n", "b", "B", "PUT 2.=2:\n+B\n"},
      {"a\nb\nc\n", "b\n", "", "CUT 2.=2\n"},
      {"a\nb\nc\n", "b\n", "b\nx\ny\n", "PUT >2:\n+x\n+y\n"},
      {"a\nb\n", "a", "z\na", "PUT <1:\n+z\n"},
      {"a\nb\nc\n", "a\nb", "A\nB", "PUT 1.=2:\n+A\n+B\n"},
      {"a\nb\n", "b", "b", std::nullopt},
      {"", "", "x\ny", "PUT <1:\n+x\n+y\n"},
      {"x\nx\nx\n", "x\nx\n", "", "CUT 2.=3\n"},
  };
  for (const Case& c : cases) {
    const size_t at = c.old_s.empty() ? 0 : c.text.find(c.old_s);
    EXPECT_EQ(tools::legacy_replace_ops(c.text, at, c.old_s.size(), c.new_s), c.ops)
        << json(c.text).dump() << " " << json(c.old_s).dump();
  }
}

TEST(EditTool, ArgumentRules) {
  Workspace w;
  w.put("f.txt", "a\n");
  const std::string tag_required =
      "EDIT_TAG_REQUIRED: tag required; pass the 4-hex tag from the latest Read, Grep, Write, or "
      "Edit";
  struct Case {
    json args;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{{"path", "f.txt"}, {"tag", "ABCD"}}, "INVALID_ARGUMENT: ops required"},
      {{{"path", "f.txt"}, {"ops", "PUT 1.=1:\n+b\n"}}, tag_required},
      {{{"path", "f.txt"}, {"old_string", "a"}}, tag_required},
      {{{"path", "f.txt"}, {"old_string", "a"}, {"new_string", 3}}, tag_required},
      {{{"path", "f.txt"}}, tag_required},
      {{{"path", 1}, {"tag", "ABCD"}}, "INVALID_ARGUMENT: path required"},
      // A missing file is reported before any other argument is looked at.
      {{{"path", "gone.txt"}, {"tag", "ABCD"}}, "FILE_NOT_FOUND: File not found: gone.txt"},
      {{{"path", "gone.txt"}}, "FILE_NOT_FOUND: File not found: gone.txt"},
      {{{"path", ".env.local"}, {"old_string", "a"}, {"new_string", "b"}},
       "WORKSPACE_PATH_DENIED: .env.local is blocked by the workspace security denylist (private "
       "keys, .env files, and credential bundles are never exposed to tools)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(w.edit(c.args)), c.result) << c.args.dump();
  EXPECT_EQ(w.get("f.txt"), "a\n");
  for (const auto& c : cases) {
    auto r = w.edit(c.args);
    if (!r) {
      EXPECT_EQ(r.error().extra, json::object()) << c.args.dump();
    }
  }
}

// ---- Edit through one store: Read, stale tag, unseen lines, retry.

TEST(EditTool, ReadThenEditsThroughOneStore) {
  Workspace w;
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "line" + std::to_string(i) + "\n";
  w.put("f.txt", text);
  auto read = w.read({{"path", "f.txt"}, {"limit", 3}});
  ASSERT_TRUE(read) << outcome(read);
  const std::string t = (*read)["tag"];

  // A tag this session never saw for the file.
  const std::string other = t == "0000" ? "0001" : "0000";
  auto unknown = w.edit({{"path", "f.txt"}, {"tag", other}, {"ops", "PUT 2.=2:\n+two\n"}});
  EXPECT_EQ(unknown.error().code, "EDIT_TAG_UNKNOWN");
  EXPECT_EQ(unknown.error().extra["liveTag"], t);

  // Line 8 was never shown: refused, with the line revealed in full.
  const json unseen_call = {{"path", "f.txt"}, {"tag", t}, {"ops", "PUT 8.=8:\n+eight\n"}};
  auto unseen = w.edit(unseen_call);
  ASSERT_FALSE(unseen);
  EXPECT_EQ(unseen.error().code, "EDIT_LINES_UNSEEN");
  EXPECT_EQ(w.get("f.txt"), text);
  // The same call again passes: the complete reveal marked the line seen.
  auto retry = w.edit(unseen_call);
  ASSERT_TRUE(retry) << outcome(retry);
  EXPECT_NE(w.get("f.txt").find("eight\n"), std::string::npos);

  // The old tag is now stale.
  auto stale = w.edit({{"path", "f.txt"}, {"tag", t}, {"ops", "PUT 1.=1:\n+one\n"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "EDIT_TAG_MISMATCH");
  // The replacement form uses the live tag, so it never fails on the tag.
  auto legacy = w.edit({{"path", "f.txt"}, {"old_string", "line1\n"}, {"new_string", "one\n"}});
  ASSERT_TRUE(legacy) << outcome(legacy);
  EXPECT_TRUE(w.get("f.txt").starts_with("one\nline2\n"));
}

TEST(EditTool, ReplacementFormStillChecksUnseenLines) {
  Workspace w;
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "line" + std::to_string(i) + "\n";
  w.put("f.txt", text);
  ASSERT_TRUE(w.read({{"path", "f.txt"}, {"limit", 2}}));
  auto r = w.edit({{"path", "f.txt"}, {"old_string", "line9"}, {"new_string", "nine"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EDIT_LINES_UNSEEN");
  EXPECT_EQ(w.get("f.txt"), text);
}

// ---- REM and MV

TEST(EditTool, RemoveDeletesTheFileAndForgetsIt) {
  Workspace w;
  w.put("f.txt", "a\n");
  auto read = w.read({{"path", "f.txt"}});
  ASSERT_TRUE(read);
  const std::string t = (*read)["tag"];
  auto r = w.edit({{"path", "f.txt"}, {"tag", t}, {"ops", "REM\n"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ((*r)["deleted"], true);
  EXPECT_EQ((*r)["path"], "f.txt");
  EXPECT_FALSE(fs::exists(w / "f.txt"));
  EXPECT_FALSE(w.store().lookup_tag("s1", key_of(w / "f.txt"), t));
}

TEST(EditTool, MoveWritesTheDestinationAndRemovesTheSource) {
  Workspace w;
  w.put("f.txt", "a\r\nb\r\n");
  auto read = w.read({{"path", "f.txt"}});
  ASSERT_TRUE(read);
  const std::string t = (*read)["tag"];
  auto r = w.edit({{"path", "f.txt"}, {"tag", t}, {"ops", "PUT 2.=2:\n+B\nMV moved/g.txt\n"}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ((*r)["path"], "moved/g.txt");
  EXPECT_EQ((*r)["movedFrom"], "f.txt");
  EXPECT_EQ((*r)["header"], "[moved/g.txt#" + (*r)["tag"].get<std::string>() + "]");
  EXPECT_FALSE(fs::exists(w / "f.txt"));
  EXPECT_EQ(w.get("moved/g.txt"), "a\r\nB\r\n");
  EXPECT_FALSE(w.store().lookup_tag("s1", key_of(w / "f.txt"), t));
  EXPECT_TRUE(
      w.store().lookup_tag("s1", key_of(w / "moved/g.txt"), (*r)["tag"].get<std::string>()));
}

TEST(EditTool, MoveOutOfTheWorkspaceIsRefused) {
  Workspace w;
  w.put("f.txt", "a\n");
  const std::string t = tag::tag_of_lf_text("a\n");
  const std::string dest = (w.outside() / "f.txt").string();
  auto r = w.edit({{"path", "f.txt"}, {"tag", t}, {"ops", "MV " + dest + "\n"}});
  EXPECT_EQ(outcome(r), "PATH_OUTSIDE_WORKSPACE: PATH_OUTSIDE_WORKSPACE");
  EXPECT_EQ(w.get("f.txt"), "a\n");
  EXPECT_FALSE(fs::exists(dest));
  auto denied = w.edit({{"path", "f.txt"}, {"tag", t}, {"ops", "MV conf/.env\n"}});
  EXPECT_TRUE(outcome(denied).starts_with("WORKSPACE_PATH_DENIED: conf/.env is blocked"));
  EXPECT_EQ(w.get("f.txt"), "a\n");
}

TEST(EditTool, MoveOntoItselfKeepsTheFile) {
  Workspace w;
  w.put("f.txt", "a\n");
  fs::create_hard_link(w / "f.txt", w / "alias.txt");
  const std::vector<std::string> destinations = {"f.txt", "./f.txt", (w / "f.txt").string(),
                                                 "alias.txt"};
  std::string content = "a\n";
  int round = 0;
  for (const std::string& dest : destinations) {
    const std::string t = tag::tag_of_lf_text(content);
    const std::string next = "v" + std::to_string(++round) + "\n";
    auto r = w.edit(
        {{"path", "f.txt"}, {"tag", t}, {"ops", "PUT 1.=1:\n+" + next + "MV " + dest + "\n"}});
    ASSERT_TRUE(r) << dest << ": " << outcome(r);
    ASSERT_TRUE(fs::exists(w / "f.txt")) << dest;
    EXPECT_EQ(w.get("f.txt"), next) << dest;
    EXPECT_EQ(w.get("alias.txt"), next) << dest;
    content = next;
  }
}

}  // namespace
}  // namespace file_tools_test

namespace file_tools_test {
namespace {

// The lines of `text` (LF-ended), line `n` (1-based) replaced by `rows` (none: removed).
std::string with_line_replaced(const std::string& text, size_t n,
                               const std::vector<std::string>& rows) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  lines.erase(lines.begin() + static_cast<ptrdiff_t>(n - 1));
  lines.insert(lines.begin() + static_cast<ptrdiff_t>(n - 1), rows.begin(), rows.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// Edits of large files, which are written straight from the old text's untouched stretches and
// the new rows, leave exactly the edited text, answer its tag, and a chain of edits each taking
// the tag of the last keeps working (through what the tag cache and the store recorded).
TEST(EditTool, LargeFilesGetExactlyTheEditedText) {
  for (const size_t count : {size_t{2000}, size_t{6000}, size_t{40000}}) {
    SCOPED_TRACE(count);
    Workspace w;
    std::string text;
    for (size_t i = 1; i <= count; ++i) {
      text += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
    }
    w.put("f.rs", text);
    auto shown = w.read({{"path", "f.rs"}, {"offset", 0}, {"limit", count}});
    ASSERT_TRUE(shown) << outcome(shown);
    std::string t = (*shown)["tag"];
    struct Step {
      std::string ops;
      size_t line;
      std::vector<std::string> rows;
    } steps[] = {
        {"PUT 1000.=1000:\n+changed\n", 1000, {"changed"}},
        {"PUT 1000.=1000:\n+again\n+and a second row\n", 1000, {"again", "and a second row"}},
        {"CUT 1.=1\n", 1, {}},
        {"PUT " + std::to_string(count) + ".=" + std::to_string(count) + ":\n+last\n",
         count,
         {"last"}},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.ops);
      const std::string want = with_line_replaced(text, s.line, s.rows);
      auto r = w.edit({{"path", "f.rs"}, {"tag", t}, {"ops", s.ops}});
      ASSERT_TRUE(r) << outcome(r);
      ASSERT_TRUE(w.get("f.rs") == want);
      t = (*r)["tag"];
      EXPECT_EQ(t, tag::tag_of_lf_text(want));
      text = want;
    }
    // Replacing a line by itself changes nothing and writes nothing.
    const std::string line = "    let value_500 = compute(3500);";
    auto same = w.edit({{"path", "f.rs"}, {"tag", t}, {"ops", "PUT 499.=499:\n+" + line + "\n"}});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().code, "EDIT_NO_CHANGE");
    EXPECT_TRUE(w.get("f.rs") == text);
    auto read = w.read({{"path", "f.rs"}, {"offset", 0}, {"limit", 1}});
    ASSERT_TRUE(read) << outcome(read);
    EXPECT_EQ((*read)["tag"], t);
  }
}

}  // namespace
}  // namespace file_tools_test

// File rewrites of the relocation command: transcripts, JSON side files, capability files and
// the plug-in registry, on real files in a temporary copy.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "db_test_util.h"
#include "relocation/relocation.h"

namespace {

namespace fs = std::filesystem;
using data_relocation::Roots;

using test_files::read;
using test_files::write;

// Names in the folder, so a leftover temporary file shows.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RelocationFilesTest : public ::testing::Test {
 protected:
  RelocationFilesTest() : root_(dir_.path() / "new"), roots_("/old", "/real/old", root_.string()) {
    fs::create_directories(root_ / "sessions");
  }
  test_files::TempDir dir_;
  fs::path root_;
  Roots roots_;
};

TEST_F(RelocationFilesTest, TranscriptRewritesOnlyLinesWithPaths) {
  const auto t = root_ / "sessions" / "abc.jsonl";
  const std::string header = R"({"type":"session","id":"abc","cwd":"/elsewhere"})"
                             "\n";
  const std::string moved = R"({"type":"message","z":1,"path":"/old/proj/a.txt","a":1.0})"
                            "\n";
  const std::string spaced = R"({ "type" : "message", "text": "/old/x" })"
                             "\n";
  write(t, header + moved + spaced + R"({"type":"message","cwd":"/real/old"})");
  ASSERT_TRUE(data_relocation::rewrite_transcript(t, roots_));
  const std::string expected_moved = R"({"a":1.0,"path":")" + root_.string() +
                                     R"(/proj/a.txt","type":"message","z":1})"
                                     "\n";
  const std::string expected_last = R"({"cwd":")" + root_.string() + R"(/","type":"message"})";
  EXPECT_EQ(read(t), header + expected_moved + spaced + expected_last);
  EXPECT_EQ(names_in(root_ / "sessions"), std::vector<std::string>{"abc.jsonl"});
}

TEST_F(RelocationFilesTest, TranscriptWithoutPathsIsNotReplaced) {
  const auto t = root_ / "sessions" / "abc.jsonl";
  const std::string content = "{\"type\":\"session\",\"b\":1,  \"a\":2}\n{\"cwd\":\"/older/x\"}\n";
  write(t, content);
  struct stat before;
  ASSERT_EQ(::stat(t.c_str(), &before), 0);
  ASSERT_TRUE(data_relocation::rewrite_transcript(t, roots_));
  struct stat after;
  ASSERT_EQ(::stat(t.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // the very same file
  EXPECT_EQ(read(t), content);
  EXPECT_EQ(names_in(root_ / "sessions"), std::vector<std::string>{"abc.jsonl"});
}

TEST_F(RelocationFilesTest, TranscriptUnfinishedLastLineIsKeptBadMiddleLineFails) {
  const auto t = root_ / "sessions" / "a.jsonl";
  const std::string first = R"({"cwd":"/old/x"})"
                            "\n";
  write(t, first + R"({"cwd":"/old/y", "cut)");
  ASSERT_TRUE(data_relocation::rewrite_transcript(t, roots_));
  EXPECT_EQ(read(t), R"({"cwd":")" + root_.string() + "/x\"}\n" + R"({"cwd":"/old/y", "cut)");

  for (const std::string& bad : {first + "not json\n" + first, first + "\n" + first}) {
    const auto b = root_ / "sessions" / "b.jsonl";
    write(b, bad);
    auto r = data_relocation::rewrite_transcript(b, roots_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "parse relocation transcript");
    EXPECT_EQ(read(b), bad);  // untouched
    EXPECT_EQ(names_in(root_ / "sessions"), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  }
}

TEST_F(RelocationFilesTest, TranscriptLinesLongerThanTheReadBuffer) {
  const auto t = root_ / "sessions" / "long.jsonl";
  const std::string pad(20000, 'x');
  const std::string keep = R"({"text":")" + pad + "\"}\n";
  const std::string move = R"({"cwd":"/old/)" + pad + "\"}\n";
  std::string content, expected;
  for (int i = 0; i < 3; ++i) {
    content += keep + move;
    expected += keep + R"({"cwd":")" + root_.string() + "/" + pad + "\"}\n";
  }
  write(t, content);
  ASSERT_TRUE(data_relocation::rewrite_transcript(t, roots_));
  EXPECT_EQ(read(t), expected);
}

TEST_F(RelocationFilesTest, JsonFileKeepsModeAndSortsKeys) {
  const auto f = root_ / "sessions" / "s.inflight.json";
  write(f, "{\n  \"message\": {\"cwd\": \"/old/w\"},\n  \"b\": \"\\u00e9\"\n}\n");
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_TRUE(data_relocation::rewrite_json(f, roots_, data_relocation::structured_rule));
  EXPECT_EQ(read(f), "{\"b\":\"\xC3\xA9\",\"message\":{\"cwd\":\"" + root_.string() + "/w\"}}");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(root_ / "sessions"), std::vector<std::string>{"s.inflight.json"});

  // Unchanged: the bytes stay, no temporary file remains.
  const std::string same = "{ \"cwd\": \"/x\" }";
  write(f, same);
  ASSERT_TRUE(data_relocation::rewrite_json(f, roots_, data_relocation::structured_rule));
  EXPECT_EQ(read(f), same);
  EXPECT_EQ(names_in(root_ / "sessions"), std::vector<std::string>{"s.inflight.json"});

  // Missing: nothing to do. Unparsable: an error, file untouched.
  EXPECT_TRUE(
      data_relocation::rewrite_json(root_ / "none.json", roots_, data_relocation::structured_rule));
  write(f, "{broken");
  auto r = data_relocation::rewrite_json(f, roots_, data_relocation::structured_rule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "parse relocation metadata");
  EXPECT_EQ(read(f), "{broken");
}

TEST_F(RelocationFilesTest, LinkedFilesAreRefusedNotFollowed) {
  const auto outside = dir_.path() / "outside.json";
  const std::string content = R"({"cwd":"/old/x"})";
  write(outside, content);
  const auto link = root_ / "session-message-outbox.json";
  fs::create_symlink(outside, link);
  auto r = data_relocation::rewrite_json(link, roots_, data_relocation::structured_rule);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "relocation metadata is not a regular file");
  EXPECT_EQ(read(outside), content);

  const auto tlink = root_ / "sessions" / "t.jsonl";
  fs::create_symlink(outside, tlink);
  auto t = data_relocation::rewrite_transcript(tlink, roots_);
  ASSERT_FALSE(t);
  EXPECT_EQ(read(outside), content);
}

TEST_F(RelocationFilesTest, CapabilityKeysMove) {
  const auto f = root_ / "agent-capabilities" / "mcp.json";
  const std::string global = R"({"kind":"mcp","level":"global","id":"g","project_path":null})";
  const std::string moved_from =
      R"({"project_path":"/old/p","kind":"mcp","level":"project","id":"a"})";
  nlohmann::json file = {{"version", 1},
                         {"values",
                          {{global, true},
                           {moved_from, {{"enabled", false}, {"cwd", "/old/kept"}}},
                           {"not an identity /old/p", 3}}}};
  write(f, file.dump());
  ASSERT_TRUE(data_relocation::rewrite_capability_file(f, roots_));
  auto after = nlohmann::json::parse(read(f));
  const std::string moved_to =
      R"({"kind":"mcp","level":"project","id":"a","project_path":")" + root_.string() + R"(/p"})";
  EXPECT_EQ(after["version"], 1);
  ASSERT_EQ(after["values"].size(), 3u);
  EXPECT_EQ(after["values"][global], true);
  EXPECT_EQ(after["values"][moved_to], (nlohmann::json{{"enabled", false}, {"cwd", "/old/kept"}}));
  EXPECT_EQ(after["values"]["not an identity /old/p"], 3);

  // Nothing to move: the file keeps its bytes.
  const std::string before = read(f);
  ASSERT_TRUE(data_relocation::rewrite_capability_file(f, roots_));
  EXPECT_EQ(read(f), before);
  EXPECT_EQ(names_in(root_ / "agent-capabilities"), std::vector<std::string>{"mcp.json"});
}

TEST_F(RelocationFilesTest, CapabilityErrors) {
  const auto f = root_ / "agent-capabilities" / "skills.json";
  struct Case {
    std::string content;
    std::string error;
  };
  const std::string a = R"({"kind":"s","level":"project","id":"a","project_path":"/old/p"})";
  const std::string b = R"({"kind":"s","level":"project","id":"a","project_path":"/real/old/p"})";
  const std::vector<Case> cases = {
      {"{", "parse relocation capability metadata"},
      {"[]", "invalid relocation capability metadata"},
      {R"({"values":[]})", "invalid relocation capability metadata"},
      {R"({"other":{}})", "invalid relocation capability metadata"},
      {nlohmann::json{{"values", {{a, 1}, {b, 2}}}}.dump(),
       "relocated capability identity conflicts with an existing identity"},
  };
  for (const auto& c : cases) {
    write(f, c.content);
    auto r = data_relocation::rewrite_capability_file(f, roots_);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message, c.error) << c.content;
    EXPECT_EQ(read(f), c.content);
  }
}

}  // namespace

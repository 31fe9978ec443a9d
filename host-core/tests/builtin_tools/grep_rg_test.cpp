// The system search program path of Grep: when it is used, how its output is read, and what
// happens when it fails, is rejected, hangs or floods its output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>
#include <tuple>

#include "builtin_tools/grep_fixture.h"
#include "common/procs.h"
#include "common/wait.h"

namespace grep_test {
namespace {

using tools::grep_rg::consume_rg_line;
using tools::grep_rg::HitMap;
using tools::grep_rg::try_system_rg;

bool alive(pid_t pid) {
  test_procs::ProcStat st;
  return test_procs::read_stat(pid, st) && st.state != 'Z' && st.state != 'X';
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

void make_script(const fs::path& path, const std::string& body) {
  test_files::write(path, "#!/bin/bash\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

TEST(GrepProgramChoice, EnvironmentDecides) {
  GrepWorkspace w;
  {
    EnvGuard disable("QUOR_AGENT_DISABLE_RG", "");
    EXPECT_FALSE(tools::grep_rg::choose_program().has_value());
  }
  EnvGuard enable("QUOR_AGENT_DISABLE_RG", nullptr);
  {
    EnvGuard missing("QUOR_AGENT_RG", (w.base() / "no-such-rg").c_str());
    EXPECT_FALSE(tools::grep_rg::choose_program().has_value());
  }
  {
    EnvGuard folder("QUOR_AGENT_RG", w.base().c_str());
    EXPECT_FALSE(tools::grep_rg::choose_program().has_value());
  }
  EnvGuard unset("QUOR_AGENT_RG", nullptr);
  ASSERT_FALSE(rg_program().empty()) << "rg must be installed for these tests";
  EXPECT_EQ(tools::grep_rg::choose_program(), rg_program());
}

TEST(GrepRg, ArgumentsFollowTheRequest) {
  GrepWorkspace w;
  tools::GrepRequest r = w.request({{"pattern", "-x"}, {"headLimit", 7}});
  r.include = "*.c";
  r.case_insensitive = true;
  std::vector<std::string> args = tools::grep_rg::rg_arguments(r);
  std::vector<std::string> head(args.begin(), args.begin() + 6);
  EXPECT_EQ(head, (std::vector<std::string>{"--json", "--no-config", "--hidden", "--max-count",
                                            "8", "-i"}));
  std::vector<std::string> tail(args.end() - 6, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--glob", "*.c", "-e", "-x", "--", w.root().string()}));
  r.mode = tools::OutputMode::kCount;
  args = tools::grep_rg::rg_arguments(r);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--max-count"), 0);
  r.mode = tools::OutputMode::kFilesWithMatches;
  r.explicit_mode = true;
  args = tools::grep_rg::rg_arguments(r);
  EXPECT_EQ(args[3], "--max-count");
  EXPECT_EQ(args[4], "1");
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-ignore-parent"), args.end());
}

TEST(GrepRg, OutputLinesAreReadStrictly) {
  const fs::path root = "/w";
  HitMap map;
  const char* lines[] = {
      R"({"type":"begin","data":{"path":{"text":"/w/a.txt"}}})",
      R"(  {"type":"match","data":{"path":{"text":"a.txt"},"lines":{"text":"one\r\n"},"line_number":3}}  )",
      R"({"type":"match","data":{"path":{"text":"/w/.env.local"},"lines":{"text":"s\n"},"line_number":1}})",
      R"({"type":"match","data":{"path":{"text":"/w/keys/ID_RSA"},"lines":{"text":"s\n"},"line_number":1}})",
      R"({"type":"match","data":{"path":{"bytes":"L3cvYgo="},"lines":{"text":"s\n"},"line_number":1}})",
      R"({"type":"match","data":{"path":{"text":"/w/b.txt"},"lines":{"bytes":"/3g="},"line_number":-1}})",
      R"({"type":"match", not json)",
      "",
  };
  for (const char* l : lines) consume_rg_line(l, root, map);
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map["/w/a.txt"].hits.size(), 1u);
  EXPECT_EQ(map["/w/a.txt"].hits[0].text, "one");
  EXPECT_EQ(map["/w/a.txt"].hits[0].line, 3u);
  // Bytes that are not UTF-8 are shown as the in-process searcher shows them.
  EXPECT_EQ(map["/w/b.txt"].hits[0].text, "\xEF\xBF\xBDx");
  EXPECT_EQ(map["/w/b.txt"].hits[0].line, 0u);
  EXPECT_EQ(map["/w/a.txt"].modified.tv_sec, 0);  // unreadable: the epoch
}

// Match messages are read with JSON's full meaning whichever way they are read (the quick reader
// for the program's usual messages, the general parser for the rest): escapes, a key given twice
// (its last value counts), numbers that are no line number, and lines that are not JSON at all.
TEST(GrepRg, MatchMessagesAreReadAsJson) {
  struct Case {
    std::string line;
    std::optional<std::tuple<std::string, uint64_t, std::string>> hit;  // path, line, text
  };
  const std::string m = R"({"type":"match","data":{"path":{"text":"/w/a"},)";
  const Case cases[] = {
      {m + R"("lines":{"text":"x\n"},"line_number":7,"absolute_offset":0,"submatches":[{"match":{"text":"x"},"start":0,"end":1}]}})",
       std::tuple{"/w/a", 7, "x"}},
      {m + R"("lines":{"text":"q\"\\\/\t\b\f e\r\n"},"line_number":1}})",
       std::tuple{"/w/a", 1, "q\"\\/\t\b\f e"}},
      {m + R"("lines":{"text":"\u00e9\ud83d\ude00 \u0001"},"line_number":2}})",
       std::tuple{"/w/a", 2, "\xC3\xA9\xF0\x9F\x98\x80 \x01"}},
      {m + R"("lines":{"text":"\ud800"},"line_number":2}})", std::nullopt},  // lone surrogate
      {" { \"type\" : \"match\" , \"data\" : { \"line_number\" : 4 , \"path\" : { \"text\" : "
       "\"/w/b\" } , \"lines\" : { \"bytes\" : \"/3g=\" } } } ",
       std::tuple{"/w/b", 4, "\xEF\xBF\xBDx"}},
      // A key given twice: the last value counts, nested objects included.
      {R"({"type":"begin","data":{"path":{"text":"/w/a"},"lines":{"text":"x"},"line_number":1},"type":"match"})",
       std::tuple{"/w/a", 1, "x"}},
      {R"({"type":"match","data":{"path":{"text":"/w/a"},"path":{"bytes":"L3c="},"line_number":1}})",
       std::nullopt},
      {R"({"type":"match","data":{"path":{"text":"/w/a","text":"/w/c"},"line_number":1,"line_number":9}})",
       std::tuple{"/w/c", 9, ""}},
      {R"({"type":"match","data":{"lines":{"text":"a"},"path":{"text":"/w/a"},"lines":[1]}})",
       std::tuple{"/w/a", 0, ""}},
      {R"({"type":"match","data":{"path":{"text":"/w/a"},"lines":{"text":7,"bytes":"eQ=="}}})",
       std::tuple{"/w/a", 0, "y"}},
      // Numbers that give no line number.
      {m + R"("line_number":1.0}})", std::tuple{"/w/a", 0, ""}},
      {m + R"("line_number":-3}})", std::tuple{"/w/a", 0, ""}},
      {m + R"("line_number":2e1}})", std::tuple{"/w/a", 0, ""}},
      {m + R"("line_number":18446744073709551616}})", std::tuple{"/w/a", 0, ""}},
      {m + R"("line_number":18446744073709551615}})", std::tuple{"/w/a", UINT64_MAX, ""}},
      {m + R"("line_number":"3"}})", std::tuple{"/w/a", 0, ""}},
      {m + R"("line_number":null,"x":[true,false,null,{"y":[]},-0.5e-3]}})",
       std::tuple{"/w/a", 0, ""}},
      // Not JSON, or not a match with a text path.
      {m + R"("line_number":01}})", std::nullopt},
      {m + R"("line_number":1}} x)", std::nullopt},
      {m + R"("line_number":1})", std::nullopt},
      {m + R"("lines":{"text":"a	b"}}})", std::nullopt},  // a raw tab inside a string
      {m + "\"lines\":{\"text\":\"\xFF\"}}}", std::nullopt},     // not UTF-8
      {m + R"("line_number":1},})", std::nullopt},
      {R"({"type":"match","data":{"path":{"text":""},"line_number":1}})", std::nullopt},
      {R"({"type":"match","data":[{"path":{"text":"/w/a"}}]})", std::nullopt},
      {R"({"type":["match"],"data":{"path":{"text":"/w/a"}}})", std::nullopt},
      {R"(["match"])", std::nullopt},
      // A byte-order mark in front is passed over, as JSON readers do.
      {"\xEF\xBB\xBF" + m + R"("line_number":5}})", std::tuple{"/w/a", 5, ""}},
  };
  for (const Case& c : cases) {
    HitMap map;
    consume_rg_line(c.line, "/w", map);
    if (!c.hit) {
      EXPECT_TRUE(map.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(map.size(), 1u) << c.line;
    const auto& [path, hits] = *map.begin();
    ASSERT_EQ(hits.hits.size(), 1u) << c.line;
    EXPECT_EQ(path, std::get<0>(*c.hit)) << c.line;
    EXPECT_EQ(hits.hits[0].line, std::get<1>(*c.hit)) << c.line;
    EXPECT_EQ(hits.hits[0].text, std::get<2>(*c.hit)) << c.line;
  }
}

// The reader carries the previous line's file along: lines of one file, a sensitive file's
// lines, and a file met again later all land where they would without it.
TEST(GrepRg, LinesOfOneFileInARowLandInItsEntry) {
  auto msg = [](const std::string& path, int line) {
    return R"({"type":"match","data":{"path":{"text":")" + path +
           R"("},"lines":{"text":"t"},"line_number":)" + std::to_string(line) + "}}";
  };
  HitMap map;
  tools::grep_rg::LastFile last;
  for (const std::string& l : {msg("a", 1), msg("a", 2), msg(".env", 1), msg(".env", 2),
                               msg("/w/a", 3), msg("b", 1), msg("a", 4)}) {
    consume_rg_line(l, "/w", map, &last);
  }
  ASSERT_EQ(map.size(), 2u);
  std::vector<uint64_t> a;
  for (const auto& h : map["/w/a"].hits) a.push_back(h.line);
  EXPECT_EQ(a, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(map["/w/b"].hits.size(), 1u);
}

TEST(GrepRg, NoMatchIsAnAnswerAndRejectedPatternsFallBack) {
  GrepWorkspace w;
  w.put("a.txt", "ab\ncb\n");
  EnvGuard enable("QUOR_AGENT_DISABLE_RG", nullptr);
  EnvGuard program("QUOR_AGENT_RG", rg_program());
  auto none = try_system_rg(w.request({{"pattern", "zzz"}}));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->matches.empty());
  // Look-behind is beyond the program's syntax: no answer from it, the tool still searches.
  EXPECT_FALSE(try_system_rg(w.request({{"pattern", "(?<=a)b"}})).has_value());
  auto r = w.grep({{"pattern", "(?<=a)b"}}, Searcher::kRg);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ((*r)["matches"], json::parse(R"([{"line":1,"path":"a.txt","text":"ab"}])"));
}

TEST(GrepRg, UnreadableFileMakesTheToolSearchInProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  GrepWorkspace w;
  w.put("open.txt", "secret-free word\n", 100);
  w.put("closed.txt", "word kept from nobody\n", 200);
  // The program runs as nobody, who can walk the tree but not read one file.
  for (fs::path p = w.root(); p != w.base().parent_path(); p = p.parent_path()) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod((w.root() / "open.txt").c_str(), 0644);
  ::chmod((w.root() / "closed.txt").c_str(), 0600);
  const fs::path wrapper = w.base() / "rg-as-nobody";
  make_script(wrapper, "exec setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                           rg_program() + " \"$@\"\n");
  EnvGuard enable("QUOR_AGENT_DISABLE_RG", nullptr);
  EnvGuard program("QUOR_AGENT_RG", wrapper.string());
  // The program alone finds one file but ends with an error status: no answer.
  EXPECT_FALSE(try_system_rg(w.request({{"pattern", "word"}})).has_value());
  auto r = tools::tool_grep(w.root(), w.scratch(), {{"pattern", "word"}}, false, std::nullopt);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(without_tags(*r)["matches"], json::parse(R"([
      {"line":1,"path":"closed.txt","text":"word kept from nobody"},
      {"line":1,"path":"open.txt","text":"secret-free word"}])"));
}

TEST(GrepRg, HangingProgramIsKilledAtTheBoundWithItsGroup) {
  GrepWorkspace w;
  w.put("a.txt", "x\n");
  const fs::path script = w.base() / "hang-rg";
  const fs::path pids = w.base() / "pids";
  make_script(script,
              "echo '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"a.txt\"},"
              "\"lines\":{\"text\":\"x\\n\"},\"line_number\":1}}'\n"
              "sleep 1000 &\necho $$ $! > '" + pids.string() + "'\nwait\n");
  EnvGuard enable("QUOR_AGENT_DISABLE_RG", nullptr);
  EnvGuard program("QUOR_AGENT_RG", script.string());
  auto r = try_system_rg(w.request({{"pattern", "x"}}), {}, std::chrono::milliseconds(300));
  // What was read before the bound is the answer, marked truncated.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->truncated);
  ASSERT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->matches[0].path, "a.txt");
  std::ifstream in(pids);
  pid_t shell = 0, sleeper = 0;
  in >> shell >> sleeper;
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(alive(shell));
  ASSERT_EVENTUALLY(!alive(sleeper));
}

TEST(GrepRg, AbandonedCallStopsTheProgramAtOnce) {
  GrepWorkspace w;
  w.put("a.txt", "x\n");
  const fs::path script = w.base() / "slow-rg";
  const fs::path pid_file = w.base() / "pid";
  make_script(script, "echo $$ > '" + pid_file.string() + "'\nexec sleep 1000\n");
  EnvGuard enable("QUOR_AGENT_DISABLE_RG", nullptr);
  EnvGuard program("QUOR_AGENT_RG", script.string());
  std::stop_source abandon;
  std::thread giver_up([&] {
    if (test_wait::eventually([&] { return read_pid(pid_file) > 0; })) abandon.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = tools::tool_grep(w.root(), w.scratch(), {{"pattern", "x"}}, false, std::nullopt,
                            abandon.get_token());
  giver_up.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_FALSE(alive(read_pid(pid_file)));
}

TEST(GrepRg, FloodedOutputIsCutAndTheProgramKilled) {
  GrepWorkspace w;
  w.put("a.txt", "x\n");
  const fs::path script = w.base() / "flood-rg";
  make_script(script,
              "yes '{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"a.txt\"},"
              "\"lines\":{\"text\":\"x\\n\"},\"line_number\":1}}' | head -c 20000000\nexit 0\n");
  EnvGuard enable("QUOR_AGENT_DISABLE_RG", nullptr);
  EnvGuard program("QUOR_AGENT_RG", script.string());
  // Killed past 8 MiB, it ends by a signal: no answer, the tool searches in-process.
  EXPECT_FALSE(try_system_rg(w.request({{"pattern", "x"}})).has_value());
}

}  // namespace
}  // namespace grep_test

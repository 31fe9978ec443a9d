// The system search program path of Grep: when it is used, how its output is read, and what
// happens when it fails, is rejected, hangs or floods its output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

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

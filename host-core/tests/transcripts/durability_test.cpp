#include "transcripts/durability.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "fixture.h"
#include "transcripts/files.h"
#include "transcripts/side_files.h"

extern char** environ;

namespace transcripts::durability {
namespace {

using txtest::msg;
using txtest::slurp;
using txtest::TempRoot;

InflightRecord record(const std::string& session, const std::string& text) {
  return InflightRecord{1, session, "turn", "2026-01-01T00:00:00.000Z",
                        msg("reply", text, "assistant")};
}

std::string file_of(const InflightRecord& r) { return *to_json_text(r) + "\n"; }

// Owes one checkpoint inside its own request scope on another thread and hands back the list.
std::vector<Owed> owe_on_own_thread(const std::filesystem::path& p, const InflightRecord& r) {
  std::vector<Owed> out;
  std::thread([&] {
    begin_request_scope();
    EXPECT_TRUE(owe_checkpoint(p, r));
    out = take_owed();
  }).join();
  return out;
}

TEST(Durability, OutsideARequestTheCheckpointIsWrittenAtOnce) {
  TempRoot root;
  ASSERT_FALSE(in_request_scope());
  test_files::FileFaults faults;
  ASSERT_TRUE(write_inflight(root.path(), "s", record("s", "now")));
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 1);
  EXPECT_EQ(slurp(root.file("s.inflight.json")), file_of(record("s", "now")));
  EXPECT_FALSE(std::filesystem::exists(root.file("s.inflight.json.tmp")));
}

TEST(Durability, InsideARequestNothingIsWrittenUntilCommit) {
  TempRoot root;
  ASSERT_TRUE(write_inflight(root.path(), "s", record("s", "old")));
  auto [value, outcome] = serving([&] {
    EXPECT_TRUE(in_request_scope());
    EXPECT_TRUE(write_inflight(root.path(), "s", record("s", "first")));
    EXPECT_TRUE(write_inflight(root.path(), "s", record("s", "second")));
    // The same request still reads what is on disk.
    auto seen = read_inflight(root.path(), "s");
    EXPECT_TRUE(seen && *seen && (*seen)->message == record("s", "old").message);
    return 42;
  });
  EXPECT_EQ(value, 42);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_FALSE(in_request_scope());
  EXPECT_EQ(slurp(root.file("s.inflight.json")), file_of(record("s", "second")));
}

TEST(Durability, ARemovalSkipsEveryCheckpointOwedBeforeIt) {
  TempRoot root;
  const auto p = root.file("s.inflight.json");
  // Another request owed a checkpoint and let go of the state lock before committing; a later
  // request removes the file (the reply was finalised). The late commit must not revive it.
  auto older = owe_on_own_thread(p, record("s", "late"));
  ASSERT_TRUE(remove_inflight(root.path(), "s"));
  ASSERT_TRUE(commit(std::move(older)));
  EXPECT_FALSE(std::filesystem::exists(p));

  // Within one request: what was owed before the removal is skipped, what is owed after it is
  // written.
  auto [gone, outcome1] = serving([&] {
    EXPECT_TRUE(write_inflight(root.path(), "s", record("s", "before")));
    return remove_inflight(root.path(), "s");
  });
  ASSERT_TRUE(gone && outcome1);
  EXPECT_FALSE(std::filesystem::exists(p));
  auto [again, outcome2] = serving([&] {
    EXPECT_TRUE(write_inflight(root.path(), "s", record("s", "before")));
    EXPECT_TRUE(remove_inflight(root.path(), "s"));
    return write_inflight(root.path(), "s", record("s", "after"));
  });
  ASSERT_TRUE(again && outcome2);
  EXPECT_EQ(slurp(p), file_of(record("s", "after")));

  // A removal of a missing file succeeds.
  ASSERT_TRUE(remove_inflight(root.path(), "s"));
  ASSERT_TRUE(remove_inflight(root.path(), "s"));
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(Durability, AnOlderCheckpointNeverReplacesANewerOne) {
  TempRoot root;
  const auto p = root.file("p.inflight.json");
  std::filesystem::create_directories(p.parent_path());
  auto a = owe_on_own_thread(p, record("p", "A"));  // owed first
  auto b = owe_on_own_thread(p, record("p", "B"));  // owed later
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_LT(a[0].sequence, b[0].sequence);
  ASSERT_TRUE(commit(std::move(b)));
  test_files::FileFaults faults;
  ASSERT_TRUE(commit(std::move(a)));  // stale: skipped, and still a success
  EXPECT_EQ(faults.count(platform::FileOp::kSync), 0);
  EXPECT_EQ(slurp(p), file_of(record("p", "B")));
}

TEST(Durability, AFailedWriteKeepsTheTargetAndLetsOlderWritesThrough) {
  TempRoot root;
  const auto p = root.file("f.inflight.json");
  ASSERT_TRUE(write_inflight(root.path(), "f", record("f", "before")));
  auto older = owe_on_own_thread(p, record("f", "older"));
  auto newer = owe_on_own_thread(p, record("f", "newer"));

  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kSync, EIO);
  auto r = commit(std::move(newer));
  faults.heal();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "flush " + p.string() + ".tmp");
  EXPECT_EQ(slurp(p), file_of(record("f", "before")));
  EXPECT_TRUE(std::filesystem::exists(root.file("f.inflight.json.tmp")));

  ASSERT_TRUE(commit(std::move(older)));
  EXPECT_EQ(slurp(p), file_of(record("f", "older")));
}

TEST(Durability, CommitStopsAtTheFirstError) {
  TempRoot root;
  std::vector<Owed> list = {
      {root.path() / "no-such-dir" / "a.inflight.json", "{}", decision_order::take_next()},
      {root.file("b.inflight.json"), "{}", decision_order::take_next()}};
  std::filesystem::create_directories(root.sessions());
  auto r = commit(std::move(list));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(root.file("b.inflight.json")));
}

// The request pipeline answers 1000 INTERNAL with the commit error's outermost text; here is the
// outcome it gets when the checkpoint cannot be synced.
TEST(Durability, FailedCommitIsTheRequestsOutcome) {
  TempRoot root;
  ASSERT_TRUE(write_inflight(root.path(), "s", record("s", "kept")));
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kSync, EIO);
  auto [value, outcome] = serving([&] {
    EXPECT_TRUE(write_inflight(root.path(), "s", record("s", "lost")));
    return std::string("ok");
  });
  faults.heal();
  EXPECT_EQ(value, "ok");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "flush " + root.file("s.inflight.json.tmp").string());
  EXPECT_EQ(slurp(root.file("s.inflight.json")), file_of(record("s", "kept")));

  // A request that owed nothing commits successfully.
  auto [v2, o2] = serving([] { return 1; });
  EXPECT_TRUE(o2);
}

TEST(Durability, ADroppedScopeWritesNothing) {
  TempRoot root;
  {
    RequestScope scope;
    ASSERT_TRUE(write_inflight(root.path(), "d", record("d", "x")));
  }
  EXPECT_FALSE(in_request_scope());
  EXPECT_FALSE(std::filesystem::exists(root.file("d.inflight.json")));
}

// ---- A real process killed right after it has answered.

// When started with VELT_TX_CHILD_ROOT, this binary acts as a host that owes checkpoints during
// one request, commits them, writes its "response" and then waits to be killed.
int run_child_if_asked() {
  const char* root = std::getenv("VELT_TX_CHILD_ROOT");
  if (!root) return 0;
  begin_request_scope();
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    std::string id = "k" + std::to_string(i);
    ok = ok && write_inflight(root, id, record(id, "first")).has_value();
    ok = ok && write_inflight(root, id, record(id, "final")).has_value();
  }
  Status st = commit_request_scope();
  std::string line = ok && st ? "{\"id\":1,\"result\":{}}\n" : "failed\n";
  (void)!::write(1, line.data(), line.size());
  for (;;) ::pause();
}
const int g_child = run_child_if_asked();

TEST(DurabilityProcess, CheckpointsAreOnDiskOnceTheResponseWasRead) {
  TempRoot root;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env_store = {"VELT_TX_CHILD_ROOT=" + root.path().string()};
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);

  std::string response;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') response += c;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(response, "{\"id\":1,\"result\":{}}");
  for (int i = 0; i < 3; ++i) {
    std::string id = "k" + std::to_string(i);
    EXPECT_EQ(slurp(root.file(id + ".inflight.json")), file_of(record(id, "final"))) << id;
  }
}

}  // namespace
}  // namespace transcripts::durability

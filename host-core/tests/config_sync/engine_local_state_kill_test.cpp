// A process storing pending bundles in a loop, killed at random moments: pending.bin always
// opens as one of the bundles it stored, never as a partial or damaged file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config_sync/local_state_fixture.h"

extern char** environ;

namespace {

using namespace engine_test;

constexpr const char* kChildRootVar = "VELT_PENDING_WRITER_ROOT";

// Two bundles of some size, so that a write takes long enough to be interrupted.
ce::PendingBundle bundle_of(char which) {
  ce::PendingBundle b = full_bundle();
  b.remote_revision_id = std::string("rev-") + which;
  b.resources["blob"] = std::vector<uint8_t>(256 * 1024, static_cast<uint8_t>(which));
  return b;
}

// The writer: run by the test below as a child process on the parent's data root. Tells the
// parent through descriptor 3 as each store begins, until it is killed (standard output
// carries the test runner's own report).
TEST(PendingWriterChild, Run) {
  const char* root = std::getenv(kChildRootVar);
  if (root == nullptr) GTEST_SKIP() << "run only as the writer child";
  auto opened = state::AppState::open(root);
  if (!opened) ::_exit(2);
  auto key = ce::local_vault_key(*opened, *ce::load_config(*opened).value());
  if (!key || !*key) ::_exit(3);
  const ce::PendingBundle a = bundle_of('a'), b = bundle_of('b');
  for (int i = 0;; ++i) {
    if (::write(3, "w", 1) != 1) ::_exit(4);
    if (!ce::store_pending(*opened, **key, i % 2 ? a : b)) ::_exit(5);
  }
}

TEST_F(LocalState, KilledWriterLeavesTheOldOrTheNewBundle) {
  const ce::PendingBundle a = bundle_of('a'), b = bundle_of('b');
  ASSERT_TRUE(ce::store_pending(st(), key_, a));

  std::vector<std::string> env_store = {std::string(kChildRootVar) + "=" +
                                        st().data_root.string()};
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char filter[] = "--gtest_filter=PendingWriterChild.Run";
  char* argv[] = {exe, filter, nullptr};

  std::mt19937 rng(4242);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 12; ++round) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Kill it as its k-th store begins, or somewhat into it.
    const int k = 1 + static_cast<int>(rng() % 4);
    char c;
    int begun = 0;
    while (begun < k && ::read(out[0], &c, 1) == 1) ++begun;
    for (unsigned spin = rng() % 3000000; spin > 0; --spin) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ASSERT_EQ(begun, k) << "the writer ended early, status " << status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    auto loaded = ce::load_pending(st(), key_);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    ASSERT_TRUE(*loaded);
    const bool is_a = **loaded == a;
    ASSERT_TRUE(is_a || **loaded == b) << "round " << round;
    (is_a ? saw_a : saw_b)++;
  }
  EXPECT_EQ(saw_a + saw_b, 12);
}

}  // namespace

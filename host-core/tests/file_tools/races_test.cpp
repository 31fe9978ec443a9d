// The file tools against a tree that changes under them, and against a process killed mid-write.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "fixture.h"

extern char** environ;

namespace file_tools_test {
namespace {

// Swaps two names atomically, again and again, until stopped: `a` is a real folder and `b` a
// link to a folder outside the workspace, then the other way round.
class Swapper {
 public:
  Swapper(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
          swaps_.fetch_add(1);
        }
      }
    });
  }
  ~Swapper() {
    stop_.store(true);
    thread_.join();
  }
  int swaps() const { return swaps_.load(); }

 private:
  fs::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;
};

// A call that meets the link is refused as outside the workspace; the resolver may also fail
// to follow a name that changed kind while it looked at it.
bool refused_safely(const tools::ToolError& e) {
  return e.code == "PATH_OUTSIDE_WORKSPACE" || e.code.starts_with("path canonicalize failed");
}

TEST(LinkRace, WritesNeverLandOutsideTheWorkspace) {
  Workspace w;
  fs::create_directories(w / "sub");
  fs::create_directory_symlink(w.outside(), w / "alt");
  int written = 0, refused = 0;
  {
    Swapper swapper(w / "sub", w / "alt");
    ASSERT_EVENTUALLY(swapper.swaps() > 0);
    for (int i = 0; i < 400; ++i) {
      auto r = w.write({{"path", "sub/f.txt"}, {"content", "round " + std::to_string(i) + "\n"}});
      if (r) {
        ++written;
      } else {
        EXPECT_TRUE(refused_safely(r.error())) << outcome(r);
        ++refused;
      }
      ASSERT_TRUE(fs::is_empty(w.outside())) << "round " << i;
    }
  }
  EXPECT_TRUE(fs::is_empty(w.outside()));
  EXPECT_GT(written + refused, 0);
}

TEST(LinkRace, ReadsNeverShowAFileOutsideTheWorkspace) {
  Workspace w;
  test_files::write(w.outside() / "f.txt", "SECRET\n");
  w.put("sub/f.txt", "inside\n");
  fs::create_directory_symlink(w.outside(), w / "alt");
  Swapper swapper(w / "sub", w / "alt");
  ASSERT_EVENTUALLY(swapper.swaps() > 0);
  for (int i = 0; i < 400; ++i) {
    auto r = w.read({{"path", "sub/f.txt"}});
    if (r) {
      EXPECT_EQ((*r)["content"].get<std::string>().find("SECRET"), std::string::npos);
    } else {
      EXPECT_TRUE(refused_safely(r.error())) << outcome(r);
    }
  }
}

// ---- A Write killed at random moments.

std::string content_of(char c) {
  std::string s;
  s.reserve(2 << 20);
  while (s.size() < (2u << 20)) s.append(99, c) += '\n';
  return s;
}

// When started with VELT_WRITE_CHILD_FILE, this binary writes the two contents to that file by
// turns with the Write tool, telling its parent through standard output as each write begins,
// until it is killed.
int run_writer_if_asked() {
  const char* file = std::getenv("VELT_WRITE_CHILD_FILE");
  if (file == nullptr) return 0;
  const fs::path path(file);
  const std::string a = content_of('a'), b = content_of('b');
  for (int i = 0;; ++i) {
    if (::write(1, "w", 1) != 1) ::_exit(3);
    auto r = tools::tool_write(path.parent_path(), std::nullopt,
                               {{"path", path.filename().string()}, {"content", i % 2 ? a : b}},
                               false, std::nullopt);
    if (!r) ::_exit(4);
  }
}
const int g_writer = run_writer_if_asked();

TEST(KilledWrite, LeavesTheOldContentOrTheNewNeverAMix) {
  Workspace w;
  const std::string a = content_of('a'), b = content_of('b');
  w.put("big.txt", a);
  std::vector<std::string> env_store = {"VELT_WRITE_CHILD_FILE=" + (w / "big.txt").string()};
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::mt19937 rng(12345);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 10; ++round) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // Kill it as its k-th write begins, or a little into it.
    const int k = 1 + static_cast<int>(rng() % 3);
    char c;
    int begun = 0;
    while (begun < k && ::read(out[0], &c, 1) == 1) ++begun;
    for (unsigned spin = rng() % 200000; spin > 0; --spin) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    ASSERT_EQ(begun, k) << "the writer ended early";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string now = w.get("big.txt");
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    (now == a ? saw_a : saw_b)++;
  }
  EXPECT_GT(saw_a + saw_b, 0);
}

}  // namespace
}  // namespace file_tools_test

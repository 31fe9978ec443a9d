#include "tools/session_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace tools {

namespace {

platform::SpawnError spawn_error(int e) { return {e, platform::os_error_text(e)}; }

struct Attrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  Attrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~Attrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  Attrs(const Attrs&) = delete;
  Attrs& operator=(const Attrs&) = delete;
};

}  // namespace

std::expected<platform::SpawnedProcess, platform::SpawnError> spawn_session_leader(
    const std::string& program, const std::vector<std::string>& args) {
  // The refusal every child of the host gets: a NUL byte would cut the C strings below.
  platform::SpawnOptions checked;
  checked.program = program;
  checked.args = args;
  if (auto refusal = platform::refuse_nul_bytes(checked)) return std::unexpected(std::move(*refusal));
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(spawn_error(errno));
  platform::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // The child's end must not sit on a standard number, where the file actions below would
  // close it before it is moved into place.
  if (write_end.get() < 3) {
    const int high = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 3);
    if (high < 0) return std::unexpected(spawn_error(errno));
    write_end.reset(high);
  }

  Attrs a;
  int rc = posix_spawn_file_actions_addopen(&a.fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&a.fa, write_end.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&a.fa, 2, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);
  if (rc != 0) return std::unexpected(spawn_error(rc));

  sigset_t all, none;
  // Every signal back to its default, the C library's internal ones included.
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&a.attr, &all);
  posix_spawnattr_setsigmask(&a.attr, &none);
  posix_spawnattr_setflags(&a.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &a.fa, &a.attr, argv.data(), environ);
  if (rc != 0) return std::unexpected(spawn_error(rc));
  platform::SpawnedProcess out;
  out.pid = pid;
  if (auto pfd = platform::pidfd_open(pid)) out.pidfd = std::move(*pfd);
  out.stdout_pipe = std::move(read_end);
  return out;
}

}  // namespace tools

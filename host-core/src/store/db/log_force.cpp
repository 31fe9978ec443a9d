#include "db/log_force.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/fd.h"
#include "platform/file.h"

namespace db {

namespace fs = std::filesystem;

LogForce::LogForce(fs::path db_file) : log_(db_file.string() + "-wal") {}

void LogForce::attach(Connection& conn) { sqlite3_commit_hook(conn.handle(), &on_commit, this); }

int LogForce::on_commit(void* self) {
  // Runs inside the commit, before it is done; the force runs at the scope's end, after it.
  platform::owe_force(static_cast<LogForce*>(self)->shared_from_this());
  return 0;
}

Status LogForce::force() {
  std::unique_lock held(mu_);
  // Every round from here on starts after the caller's commits returned, and covers them.
  const uint64_t after = started_;
  auto covering_runs = [&] {
    return std::any_of(running_.begin(), running_.end(), [after](uint64_t r) { return r > after; });
  };
  // A round that ends badly leaves the caller to try one of its own.
  if (covering_runs())
    ended_.wait(held, [&] { return covered_ > after || !covering_runs(); }, nullptr);
  if (covered_ > after) return {};
  const uint64_t round = ++started_;
  running_.push_back(round);
  held.unlock();
  Status outcome = force_once();
  held.lock();
  std::erase(running_, round);
  if (outcome) {
    covered_ = std::max(covered_, round);
    done_.fetch_add(1, std::memory_order_acq_rel);
  }
  held.unlock();
  ended_.notify_all();
  return outcome;
}

Status LogForce::force_once() {
  auto failed = [this](Error e) { return fail(std::move(e).context("force database log " + log_.string())); };
  if (int e = platform::injected_fault(platform::FileOp::kSync, log_)) return failed(platform::os_error(e));
  auto fd = platform::open_fd(log_, O_RDONLY);
  if (!fd) {
    if (platform::is_os_error(fd.error(), ENOENT)) return {};
    return failed(std::move(fd.error()));
  }
  while (::fdatasync(fd->get()) != 0) {
    if (errno != EINTR) return failed(platform::os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failed(platform::os_error(errno));
  {
    std::lock_guard held(mu_);
    if (st.st_dev == forced_dev_ && st.st_ino == forced_ino_) return {};
  }
  const fs::path dir = log_.has_parent_path() ? log_.parent_path() : fs::path(".");
  if (auto s = platform::sync_dir(dir); !s)
    return fail(std::move(s.error()).context("sync folder " + dir.string()));
  std::lock_guard held(mu_);
  forced_dev_ = st.st_dev;
  forced_ino_ = st.st_ino;
  return {};
}

}  // namespace db

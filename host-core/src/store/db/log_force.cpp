#include "db/log_force.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Any force that starts after this point covers every commit that has returned.
  const uint64_t needed = started_.load(std::memory_order_acquire) + 1;
  std::lock_guard held(mu_);
  if (done_.load(std::memory_order_acquire) >= needed) return {};
  const uint64_t round = started_.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto failed = [this](Error e) { return fail(std::move(e).context("force database log " + log_.string())); };
  if (int e = platform::injected_fault(platform::FileOp::kSync, log_)) return failed(platform::os_error(e));
  auto fd = platform::open_fd(log_, O_RDONLY);
  if (!fd) {
    if (platform::is_os_error(fd.error(), ENOENT)) {
      done_.store(round, std::memory_order_release);
      return {};
    }
    return failed(std::move(fd.error()));
  }
  while (::fdatasync(fd->get()) != 0) {
    if (errno != EINTR) return failed(platform::os_error(errno));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return failed(platform::os_error(errno));
  if (st.st_dev != forced_dev_ || st.st_ino != forced_ino_) {
    const fs::path dir = log_.has_parent_path() ? log_.parent_path() : fs::path(".");
    if (auto s = platform::sync_dir(dir); !s)
      return fail(std::move(s.error()).context("sync folder " + dir.string()));
    forced_dev_ = st.st_dev;
    forced_ino_ = st.st_ino;
  }
  done_.store(round, std::memory_order_release);
  return {};
}

}  // namespace db

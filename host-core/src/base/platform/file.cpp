#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/faults.h"
#include "platform/fd.h"

namespace platform {

Status sync_file(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(os_error("fsync", errno));
  }
}

Status sync_dir(const std::filesystem::path& dir) {
  auto fd = open_fd(dir.string(), O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  return sync_file(fd->get());
}

namespace {
std::atomic<uint64_t> g_temp_counter{0};
}  // namespace

Status replace_file(const std::filesystem::path& target, std::string_view data,
                    Durability durability, unsigned mode) {
  const std::filesystem::path dir =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::filesystem::path temp =
      dir / (target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
             std::to_string(g_temp_counter.fetch_add(1)));
  auto fd = open_fd(temp.string(), O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
  if (!fd) return fail(fd.error());
  auto cleanup_fail = [&](Error e) -> Status {
    fd->reset();
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  if (auto f = faults::check(faults::Op::kWrite, target.native())) {
    (void)write_all(fd->get(), data.substr(0, data.size() / 2));
    return cleanup_fail(os_error("write " + temp.string(), *f));
  }
  if (auto w = write_all(fd->get(), data); !w)
    return cleanup_fail(w.error().context("write " + temp.string()));
  if (durability == Durability::kDurable) {
    if (auto s = sync_file(fd->get()); !s)
      return cleanup_fail(s.error().context("sync " + temp.string()));
  }
  fd->reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    return fail(os_error("rename " + temp.string() + " to " + target.string(), e));
  }
  if (durability == Durability::kDurable) {
    if (auto s = sync_dir(dir); !s) return fail(s.error().context("sync folder " + dir.string()));
  }
  return {};
}

namespace {

// Follows a chain of symbolic links at `p` (a dangling last link included) to the path that
// finally names the file. Gives up after 40 links, as the kernel does.
Result<std::filesystem::path> resolve_links(std::filesystem::path p) {
  for (int i = 0; i < 40; ++i) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    std::filesystem::path next = std::filesystem::read_symlink(p, ec);
    if (ec) return fail(os_error("readlink " + p.string(), ec.value()));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return fail(os_error("resolve " + p.string(), ELOOP));
}

}  // namespace

Status save_file(const std::filesystem::path& target, std::string_view data, unsigned new_mode) {
  auto real = resolve_links(target);
  if (!real) return fail(real.error());
  struct stat st;
  if (::stat(real->c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
      auto fd = open_fd(real->string(), O_WRONLY | O_TRUNC);
      if (!fd) return fail(fd.error());
      if (auto f = faults::check(faults::Op::kWrite, target.native()))
        return fail(os_error("write " + real->string(), *f));
      if (auto w = write_all(fd->get(), data); !w)
        return fail(w.error().context("write " + real->string()));
      return {};
    }
    const mode_t mode = st.st_mode & 07777;
    if (auto r = replace_file(*real, data, Durability::kAtomic, mode); !r) return r;
    // The temporary file was created through the umask; give the new file the old bits exactly.
    if (::chmod(real->c_str(), mode) != 0) return fail(os_error("chmod " + real->string(), errno));
    return {};
  }
  return replace_file(*real, data, Durability::kAtomic, new_mode);
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto fd = open_fd(path.string(), O_RDONLY);
  if (!fd) return fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_some(fd->get(), buf, sizeof buf);
    if (!n) return fail(n.error().context("read " + path.string()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace platform

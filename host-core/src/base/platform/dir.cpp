#include "platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/faults.h"
#include "platform/fd.h"

namespace platform {
namespace fs = std::filesystem;

std::expected<DirListing, ListError> list_dir(const fs::path& dir) {
  int e = 0;
  DIR* d = nullptr;
  if (auto f = faults::check(faults::Op::kListDir, dir.native())) {
    e = *f;
  } else {
    d = ::opendir(dir.c_str());
    if (d == nullptr) e = errno;
  }
  if (d == nullptr)
    return std::unexpected(
        ListError{os_error("read " + dir.string(), e), e == ENOENT || e == ENOTDIR, e});
  DirListing out;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      e = errno;
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    DirEntry entry{ent->d_name, false};
    if (ent->d_type == DT_LNK) {
      entry.is_symlink = true;
    } else if (ent->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::lstat((dir / entry.name).c_str(), &st) == 0) entry.is_symlink = S_ISLNK(st.st_mode);
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (e != 0) return std::unexpected(ListError{os_error("read " + dir.string(), e), false, e});
  return out;
}

Status rename_path(const fs::path& from, const fs::path& to) {
  int e = 0;
  if (auto f = faults::check(faults::Op::kRename, from.native())) {
    e = *f;
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    e = errno;
  }
  if (e != 0) return fail(os_error("rename " + from.string() + " to " + to.string(), e));
  return {};
}

Status remove_tree(const fs::path& path) {
  // std::filesystem::remove_all looks at every entry with lstat: links are unlinked, never
  // descended into.
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return fail(os_error("", ec.value()));
  return {};
}

Status copy_file_contents(const fs::path& from, const fs::path& to) {
  auto bare = [](int e) { return fail(os_error("", e)); };
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return bare(errno);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return bare(errno);
  if (!S_ISREG(st.st_mode)) return bare(EINVAL);
  // A link at the destination is replaced, not written through.
  struct stat dst;
  if (::lstat(to.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode)) ::unlink(to.c_str());
  const mode_t mode = st.st_mode & 07777;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return bare(errno);
  char buf[65536];
  for (;;) {
    auto n = read_some(in.get(), buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = write_all(out.get(), std::string_view(buf, *n)); !w) return w;
  }
  if (::fchmod(out.get(), mode) != 0) return bare(errno);
  return {};
}

}  // namespace platform

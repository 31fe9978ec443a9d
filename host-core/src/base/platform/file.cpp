#include "platform/file.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>  // renameat2
#include <ctime>
#include <utility>

#include "platform/aside.h"
#include "platform/owed_forces.h"
#include "text/uuid.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// Bytes of small pieces gathered before a write (save_file_at).
constexpr size_t kGatherBytes = 64 * 1024;

std::atomic<FileFaults*> g_faults{nullptr};

int injected(FileOp op, const fs::path& path) { return injected_fault(op, path); }

Status sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(os_error(errno));
  }
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// The cut and its fsync are one step for the fault seam (kTruncate), so a test that fails the
// syncs of appends still sees them taken back.
Status truncate_fd(int fd, const fs::path& path, uint64_t length) {
  if (int e = injected(FileOp::kTruncate, path)) return fail(os_error(e));
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(length)) == 0) break;
    if (errno != EINTR) return fail(os_error(errno));
  }
  return sync_fd(fd);
}

Result<uint64_t> length_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

int injected_fault(FileOp op, const fs::path& path) {
  FileFaults* faults = g_faults.load(std::memory_order_acquire);
  return faults ? faults->inject(op, path) : 0;
}

FileFaults::WriteOutcome injected_write(const fs::path& path, size_t size) {
  FileFaults* faults = g_faults.load(std::memory_order_acquire);
  if (!faults) return {size, 0};
  FileFaults::WriteOutcome out = faults->write(path, size);
  out.written = std::min(out.written, size);
  return out;
}

ScopedFileFaults::ScopedFileFaults(FileFaults& faults)
    : previous_(g_faults.exchange(&faults, std::memory_order_acq_rel)) {}

ScopedFileFaults::~ScopedFileFaults() { g_faults.store(previous_, std::memory_order_release); }

// ---- Reading

namespace {
Result<std::string> read_all(int fd) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}
}  // namespace

Result<std::string> read_file(const fs::path& path) {
  TRY(check_path(path));
  if (int e = injected(FileOp::kRead, path)) return fail(os_error(e));
  auto fd = open_fd(path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  return read_all(fd->get());
}

Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  TRY(check_path(path));
  if (int e = injected(FileOp::kRead, path)) {
    if (e == ENOENT) return std::optional<std::string>();
    return fail(os_error(e));
  }
  auto fd = open_if_exists(path, O_RDONLY);
  if (!fd) return fail(std::move(fd.error()));
  if (!*fd) return std::optional<std::string>();
  auto content = read_all((*fd)->get());
  if (!content) return fail(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

// ---- Writing

WritableFile::WritableFile(fs::path path, UniqueFd fd, size_t buffer)
    : path_(std::move(path)), fd_(std::move(fd)), capacity_(buffer) {
  buffer_.reserve(buffer);
}

namespace {

// The open(2) flags of a WritableFile with these options.
int open_flags(const WritableFile::Options& options) {
  int flags = O_WRONLY | O_CREAT;
  switch (options.create) {
    case WritableFile::Create::kTruncate:
      flags |= O_TRUNC;
      break;
    case WritableFile::Create::kExclusive:
      flags |= O_EXCL;
      break;
    case WritableFile::Create::kAppend:
      flags |= O_APPEND;
      break;
  }
  if (options.no_follow) flags |= O_NOFOLLOW;
  return flags;
}

}  // namespace

Result<WritableFile> WritableFile::open(const fs::path& path, const Options& options) {
  TRY(check_path(path));
  if (int e = injected(FileOp::kOpen, path)) return fail(os_error(e));
  const int flags = open_flags(options);
  auto fd = open_fd(path, flags, static_cast<mode_t>(options.permissions));
  if (!fd) return fail(std::move(fd.error()));
  WritableFile file(path, std::move(*fd), options.buffer);
  if (options.create == Create::kAppend) TRY(file.start_appending());
  return file;
}

Result<WritableFile> WritableFile::open_at(int dir_fd, const fs::path& dir_path,
                                           std::string_view name, const Options& options) {
  TRY(check_path(name));
  const fs::path path = dir_path / name;
  if (int e = injected(FileOp::kOpen, path)) return fail(os_error(e));
  const int flags = open_flags(options) | O_CLOEXEC;
  const std::string entry(name);
  for (;;) {
    const int fd = ::openat(dir_fd, entry.c_str(), flags, static_cast<mode_t>(options.permissions));
    if (fd >= 0) {
      WritableFile file(path, UniqueFd(fd), options.buffer);
      if (options.create == Create::kAppend) TRY(file.start_appending());
      return file;
    }
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Status WritableFile::start_appending() {
  auto length = length_of(fd_.get());
  if (!length) return fail(std::move(length.error()));
  appending_ = true;
  end_ = forced_ = *length;
  return {};
}

Status WritableFile::write_out(std::string_view data) {
  if (int e = injected(FileOp::kWrite, path_)) return fail(os_error(e));
  const FileFaults::WriteOutcome outcome = injected_write(path_, data.size());
  Status s = write_all(fd_.get(), data.substr(0, outcome.written));
  if (s && outcome.error != 0) s = fail(os_error(outcome.error));
  if (!appending_) return s;
  if (!s) {
    take_back(end_);
    return s;
  }
  end_ += data.size();
  return {};
}

void WritableFile::take_back(uint64_t length) {
  if (auto s = truncate_fd(fd_.get(), path_, length); !s) {
    spdlog::warn("append not taken back path={} length={} error={}", path_.string(), length,
                 s.error().message);
  }
  // What the file holds now, cut or not, is where the next write starts.
  if (auto now = length_of(fd_.get())) end_ = *now;
  forced_ = std::min(forced_, end_);
}

Status WritableFile::append(std::string_view data) {
  if (buffer_.size() + data.size() > capacity_) {
    if (auto s = flush(); !s) return s;
    if (data.size() >= capacity_) return write_out(data);
  }
  buffer_.append(data);
  return {};
}

Status WritableFile::flush() {
  if (buffer_.empty()) return {};
  auto s = write_out(buffer_);
  buffer_.clear();
  return s;
}

Status WritableFile::sync() {
  Status s = flush();
  if (s) {
    if (int e = injected(FileOp::kSync, path_)) {
      s = fail(os_error(e));
    } else {
      s = sync_fd(fd_.get());
    }
  }
  if (!appending_) return s;
  if (!s) {
    if (end_ != forced_) take_back(forced_);
    return s;
  }
  forced_ = end_;
  return {};
}

Status WritableFile::close() {
  if (auto s = flush(); !s) return s;
  return fd_.close();
}

Status truncate_file(const fs::path& path, uint64_t length) {
  auto fd = open_fd(path, O_WRONLY);
  if (!fd) return fail(std::move(fd.error()));
  return truncate_fd(fd->get(), path, length);
}

Status rename_file(const fs::path& from, const fs::path& to) {
  if (auto s = check_path(from); !s) return s;
  if (auto s = check_path(to); !s) return s;
  if (int e = injected(FileOp::kRename, from)) return fail(os_error(e));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Status remove_file(const fs::path& path) {
  if (auto s = check_path(path); !s) return s;
  if (int e = injected(FileOp::kRemove, path)) return fail(os_error(e));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

Status remove_file_at(int dir_fd, const fs::path& dir_path, std::string_view name) {
  if (auto s = check_path(name); !s) return s;
  if (int e = injected(FileOp::kRemove, dir_path / name)) return fail(os_error(e));
  if (::unlinkat(dir_fd, std::string(name).c_str(), 0) != 0) return fail(os_error(errno));
  return {};
}

namespace {

// Renames without replacing: EEXIST when `to` is taken. A file system without the flag gets the
// same answer from link + unlink (files only, which is what is set aside).
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return e;
  }
  return 0;
}

}  // namespace

std::string aside_name(std::string_view name, std::string_view label, std::time_t now,
                       int attempt) {
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string out = std::string(name) + "." + std::string(label) + "-" + stamp;
  if (attempt > 1) out += "-" + std::to_string(attempt);
  return out;
}

namespace {

// The n-th name (from 1) tried, at the time `now`, for setting aside a file of the folder of
// `path` under the name of `named_after`.
fs::path aside_candidate(const fs::path& path, const fs::path& named_after,
                         std::string_view label, std::time_t now, int n) {
  return path.parent_path() / aside_name(named_after.filename().string(), label, now, n);
}

}  // namespace

Status link_file(const fs::path& from, const fs::path& to) {
  if (auto s = check_path(from); !s) return s;
  if (auto s = check_path(to); !s) return s;
  if (int e = injected(FileOp::kLink, to)) return fail(os_error(e));
  if (::link(from.c_str(), to.c_str()) != 0) return fail(os_error(errno));
  return {};
}

Result<fs::path> set_aside_as(const fs::path& path, const fs::path& named_after,
                              std::string_view label) {
  if (auto s = check_path(path); !s) return fail(std::move(s.error()));
  if (auto s = check_path(named_after); !s) return fail(std::move(s.error()));
  // One text with the cause in it (it goes to the log whole), still carrying the errno.
  auto failed = [&](int e) {
    Error out = os_error("set aside " + path.string(), e);
    out.os_errno = e;
    return fail(std::move(out));
  };
  if (int e = injected(FileOp::kRename, path)) return failed(e);
  const std::time_t now = std::time(nullptr);
  for (int n = 1;; ++n) {
    const fs::path to = aside_candidate(path, named_after, label, now, n);
    const int e = rename_no_replace(path, to);
    if (e == 0) return to;
    if (e != EEXIST || n >= kAsideTries) return failed(e);
  }
}

Result<fs::path> set_aside(const fs::path& path, std::string_view label) {
  return set_aside_as(path, path, label);
}

Result<fs::path> aside_path(const fs::path& path, std::string_view label,
                            std::span<const std::string_view> companions) {
  if (auto s = check_path(path); !s) return fail(std::move(s.error()));
  auto taken = [](const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
  };
  const std::time_t now = std::time(nullptr);
  for (int n = 1; n <= kAsideTries; ++n) {
    const fs::path to = aside_candidate(path, path, label, now, n);
    bool free = !taken(to);
    for (std::string_view c : companions) {
      free = free && !taken(fs::path(to.native() + std::string(c)));
    }
    if (free) return to;
  }
  return fail(os_error("set aside " + path.string(), EEXIST));
}

Status sync_dir(const fs::path& dir) {
  if (int e = injected(FileOp::kSyncFolder, dir)) return fail(os_error(e));
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(std::move(fd.error()));
  return sync_fd(fd->get());
}

Result<Replacement> Replacement::prepare(const fs::path& target, std::string_view bytes,
                                         Durability durability, const ReplaceOptions& options) {
  TRY(check_path(target));
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const bool named = !options.temporary.empty();
  fs::path temp =
      named ? options.temporary
            : dir / ("." + target.filename().string() + "." + text::new_uuid_v4() + ".tmp");
  auto file = WritableFile::open(
      temp, {.create = named ? WritableFile::Create::kTruncate : WritableFile::Create::kExclusive,
             .permissions = options.permissions});
  if (!file) return fail(std::move(file.error()));
  // From here on the temporary file is this object's: a failure below removes it.
  Replacement out(target, std::move(temp), options.keep_temporary_on_failure,
                  durability == Durability::kDurable);
  TRY(file->append(bytes));
  if (durability == Durability::kDurable) {
    if (auto s = file->sync(); !s)
      return fail(std::move(s.error()).context("flush " + out.temporary_.string()));
  }
  TRY(file->close());
  return out;
}

Replacement::Replacement(fs::path target, fs::path temporary, bool keep, bool durable)
    : target_(std::move(target)), temporary_(std::move(temporary)), keep_on_failure_(keep),
      durable_(durable), open_(true) {}

Replacement::Replacement(Replacement&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)),
      keep_on_failure_(other.keep_on_failure_), durable_(other.durable_),
      open_(std::exchange(other.open_, false)) {}

Replacement& Replacement::operator=(Replacement&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    keep_on_failure_ = other.keep_on_failure_;
    durable_ = other.durable_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

Replacement::~Replacement() { abandon(); }

void Replacement::abandon() {
  if (open_ && !keep_on_failure_) remove_quietly(temporary_);
  open_ = false;
}

Status Replacement::commit() {
  if (!open_) return fail_text("replace " + target_.string() + ": nothing prepared");
  if (auto s = rename_file(temporary_, target_); !s) {
    abandon();
    return fail(std::move(s.error()).context("replace " + target_.string()));
  }
  open_ = false;
  // The new name is durable only with its folder.
  if (durable_) {
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    TRY(owe_dir_sync(dir));
  }
  return {};
}

Status replace_file(const fs::path& target, std::string_view bytes, Durability durability,
                    const ReplaceOptions& options) {
  auto prepared = Replacement::prepare(target, bytes, durability, options);
  if (!prepared) return fail(std::move(prepared.error()));
  return prepared->commit();
}

namespace {

// Follows a chain of symbolic links at `p` (a dangling last link included) to the path that
// finally names the file. Gives up after 40 links, as the kernel does.
Result<fs::path> resolve_links(fs::path p) {
  for (int i = 0; i < 40; ++i) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    fs::path next = fs::read_symlink(p, ec);
    if (ec) return fail(os_error("readlink " + p.string(), ec.value()));
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return fail(os_error("resolve " + p.string(), ELOOP));
}

}  // namespace

Status save_file(const fs::path& target, std::string_view data, unsigned new_mode) {
  if (auto s = check_path(target); !s) return s;
  auto real = resolve_links(target);
  if (!real) return fail(std::move(real.error()));
  // Saved as an entry of its folder, so the one save decides between a temporary file and a
  // write in place, whichever way the file was named.
  const fs::path dir = real->has_parent_path() ? real->parent_path() : fs::path(".");
  auto saved = [&]() -> Status {
    auto folder = open_fd(dir, O_RDONLY | O_DIRECTORY);
    if (!folder) return fail(std::move(folder.error()));
    return save_file_at(folder->get(), dir, real->filename().native(), data, new_mode);
  }();
  if (!saved) return fail(std::move(saved.error()).context("save " + real->string()));
  return {};
}

Status copy_file(const fs::path& from, const fs::path& to, Durability durability) {
  if (auto s = check_path(to); !s) return s;
  auto in = open_fd(from, O_RDONLY);
  if (!in) return fail(std::move(in.error()));
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error(EINVAL));
  // A link at the destination is replaced, not written through.
  struct stat dst {};
  if (::lstat(to.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode)) ::unlink(to.c_str());
  const auto mode = static_cast<unsigned>(st.st_mode & 07777);
  auto out = WritableFile::open(to, {.permissions = mode, .no_follow = true});
  if (!out) return fail(std::move(out.error()));
  char buf[65536];
  for (;;) {
    auto n = read_some(in->get(), buf, sizeof buf);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    if (auto s = out->append(std::string_view(buf, *n)); !s) return s;
  }
  // An existing destination kept its own bits through the truncating open.
  if (::fchmod(out->fd(), mode) != 0) return fail(os_error(errno));
  if (durability == Durability::kDurable) {
    if (auto s = out->sync(); !s) return s;
  }
  return out->close();
}

namespace {

// Writes the pieces in order and closes the file.
Status write_whole(WritableFile file, std::span<const std::string_view> pieces) {
  for (std::string_view p : pieces) {
    if (auto s = file.append(p); !s) return s;
  }
  return file.close();
}

// Writes the pieces in order to the new file `file`, which is forced to the device next. A large
// content goes in pieces of kWritebackPiece, and the device is asked to start on each as soon as
// it is in the page cache: by the time the last is copied most of the file is on its way, and
// the fsync that follows waits mostly for the journal.
Status write_for_sync(WritableFile& file, std::span<const std::string_view> pieces) {
  size_t total = 0;
  for (std::string_view p : pieces) total += p.size();
  const bool early = total >= 2 * kWritebackPiece;
  size_t written = 0;
  size_t started = 0;  // written-back from here on not asked for yet
  for (std::string_view p : pieces) {
    while (!p.empty()) {
      const size_t n =
          early ? std::min(p.size(), kWritebackPiece - written % kWritebackPiece) : p.size();
      if (auto s = file.append(p.substr(0, n)); !s) return s;
      written += n;
      p.remove_prefix(n);
      if (early && written - started >= kWritebackPiece) {
        if (auto s = file.flush(); !s) return s;
#ifdef SYNC_FILE_RANGE_WRITE
        // Only a hint: a failure of the write-back itself is reported by the fsync.
        (void)::sync_file_range(file.fd(), static_cast<off_t>(started),
                                static_cast<off_t>(written - started), SYNC_FILE_RANGE_WRITE);
#endif
        started = written;
      }
    }
  }
  return file.flush();
}

}  // namespace

Status save_file_at(int dir_fd, const fs::path& dir_path, std::string_view name,
                    std::string_view data, unsigned new_mode) {
  return save_file_at(dir_fd, dir_path, name, std::span<const std::string_view>(&data, 1),
                      new_mode);
}

Status save_file_at(int dir_fd, const fs::path& dir_path, std::string_view name,
                    std::span<const std::string_view> pieces, unsigned new_mode) {
  if (auto s = check_path(name); !s) return s;
  // Small pieces (inserted rows, line ends) are gathered into fewer writes.
  const size_t buffer = pieces.size() > 1 ? kGatherBytes : 0;
  const std::string entry(name);
  struct stat st {};
  bool exists = true;
  if (::fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return fail(os_error(errno));
    exists = false;
  }
  if (exists && S_ISLNK(st.st_mode)) return fail(os_error(ELOOP));
  if (exists && S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  const WritableFile::Options in_place{.create = WritableFile::Create::kTruncate,
                                       .permissions = new_mode,
                                       .no_follow = true,
                                       .buffer = buffer};
  if (exists && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // A rename would split the file from its other names.
    TRY(force_before_change({}));
    auto file = WritableFile::open_at(dir_fd, dir_path, name, in_place);
    if (!file) return fail(std::move(file.error()));
    return write_whole(std::move(*file), pieces);
  }

  const mode_t mode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(new_mode);
  const std::string temp = "." + entry + "." + text::new_uuid_v4() + ".tmp";
  auto file = WritableFile::open_at(dir_fd, dir_path, temp,
                                    {.create = WritableFile::Create::kExclusive,
                                     .permissions = mode,
                                     .no_follow = true,
                                     .buffer = buffer});
  if (!file) {
    // A folder that takes no new entry (not writable, say) may still hold a writable file; a
    // full disk would fail the in-place write too, after truncating the file.
    if (is_os_error(file.error(), ENOSPC) || is_os_error(file.error(), EDQUOT)) {
      return fail(std::move(file.error()));
    }
    TRY(force_before_change({}));
    auto direct = WritableFile::open_at(dir_fd, dir_path, name, in_place);
    if (!direct) return fail(std::move(direct.error()));
    return write_whole(std::move(*direct), pieces);
  }
  auto failed = [&](Error e) -> Status {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return fail(std::move(e));
  };
  // The temporary file was created through the umask: give it the old bits exactly (and the old
  // owner when we may).
  if (exists) {
    if (::fchmod(file->fd(), mode) != 0) return failed(os_error(errno));
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(file->fd(), st.st_uid, st.st_gid) != 0) {
        // Not ours to give away: the new file stays ours, as an in-place write would not.
      }
    }
  }
  if (auto s = write_for_sync(*file, pieces); !s) return failed(std::move(s.error()));
  // In one round with whatever the request owes before it changes a file (a review's copy).
  if (auto s = force_before_change([&file] { return file->sync(); }); !s)
    return failed(std::move(s.error()));
  if (auto s = file->close(); !s) return failed(std::move(s.error()));
  if (int e = injected(FileOp::kRename, dir_path / temp)) return failed(os_error(e));
  if (::renameat(dir_fd, temp.c_str(), dir_fd, entry.c_str()) != 0) {
    return failed(os_error(errno));
  }
  // The new name is durable only with its folder: a request forces it at its end, work outside
  // one (the file tools' pool jobs) forces it here through the folder it holds open.
  if (in_force_scope()) return owe_dir_sync(dir_path);
  if (int e = injected(FileOp::kSyncFolder, dir_path))
    return fail(os_error(e).context("sync folder " + dir_path.string()));
  // The folder may be held by a path-only descriptor, which fsync refuses: it is forced through
  // a descriptor of its own.
  const int folder = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return fail(os_error(errno).context("sync folder " + dir_path.string()));
  UniqueFd owned(folder);
  if (auto s = sync_fd(owned.get()); !s)
    return fail(std::move(s.error()).context("sync folder " + dir_path.string()));
  return {};
}

}  // namespace platform

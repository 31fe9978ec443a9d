#include "sessions/fork_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "common/scratch.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace sessions::fork_files {
namespace {

constexpr std::string_view kNotDirectory = "fork input directory is not a regular directory";
constexpr std::string_view kNotRegular = "referenced fork input is not a regular file";

bool opens_reference(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ':':
    case '=':
    case '@':
    case '[':
    case '`':
    case '{':
      return true;
    default:
      return text::is_white_space(c);
  }
}

bool closes_reference(char32_t c) {
  switch (c) {
    case '"':
    case '\'':
    case ')':
    case ',':
    case ';':
    case ']':
    case '`':
    case '}':
      return true;
    default:
      return text::is_white_space(c);
  }
}

// The character that ends just before byte `pos`.
char32_t char_before(std::string_view s, size_t pos) {
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  auto unit = text::decode_utf8_unit(s, start);
  if (start + unit.length != pos) return text::kReplacementChar;
  return unit.scalar;
}

// One folder below `parent`, reached without following a link. None when it does not exist.
Result<std::optional<platform::UniqueFd>> open_folder(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return std::optional<platform::UniqueFd>(platform::UniqueFd(fd));
  const int e = errno;
  if (e == ENOENT) return std::optional<platform::UniqueFd>();
  if (e == ENOTDIR || e == ELOOP) return fail_text(std::string(kNotDirectory));
  return fail(platform::os_error(e));
}

// The entry names of an open folder, "." and ".." left out.
Result<std::vector<std::string>> entry_names(int folder) {
  int dup = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(platform::os_error(errno));
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    const int e = errno;
    ::close(dup);
    return fail(platform::os_error(e));
  }
  ::rewinddir(dir);
  std::vector<std::string> out;
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return fail(platform::os_error(e));
  return out;
}

Status copy_entry(int pasted, const std::string& name, const std::filesystem::path& target_dir) {
  // O_NONBLOCK keeps a pipe swapped in for the file from blocking the open.
  int fd = ::openat(pasted, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return fail_text(std::string(kNotRegular));
    return fail(platform::os_error(e).context("open fork input"));
  }
  platform::UniqueFd source(fd);
  struct stat st {};
  if (::fstat(source.get(), &st) != 0)
    return fail(platform::os_error(errno).context("open fork input"));
  if (!S_ISREG(st.st_mode)) return fail_text(std::string(kNotRegular));

  std::error_code ec;
  std::filesystem::create_directories(target_dir, ec);
  if (ec) return fail(platform::os_error(ec.value()));
  auto target = platform::WritableFile::open(target_dir / name,
                                             {.create = platform::WritableFile::Create::kExclusive,
                                              .permissions = 0600,
                                              .no_follow = true,
                                              .buffer = 0});
  if (!target) return fail(std::move(target.error()).context("create fork input copy"));
  std::string buffer(64 * 1024, '\0');
  while (true) {
    auto n = platform::read_some(source.get(), buffer.data(), buffer.size());
    if (!n) return fail(std::move(n.error()).context("copy fork input"));
    if (*n == 0) break;
    if (auto s = target->append(std::string_view(buffer.data(), *n)); !s) {
      return fail(s.error().context("copy fork input"));
    }
  }
  if (auto s = target->sync(); !s) return fail(s.error().context("copy fork input"));
  TRY(target->close());
  // The copy's name, and its folder's, are forced with the fork's answer.
  TRY(platform::owe_dir_sync(target_dir));
  return platform::owe_dir_sync(target_dir.parent_path());
}

}  // namespace

ForkFiles::ForkFiles(ForkFiles&& other) noexcept
    : child_dir_(std::move(other.child_dir_)), committed_(other.committed_) {
  other.committed_ = true;  // the moved-from owner removes nothing
}

ForkFiles::~ForkFiles() {
  if (committed_) return;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(child_dir_, ec))) return;
  if (auto s = platform::remove_tree(child_dir_); !s) {
    spdlog::warn("fork attachment rollback failed path={} error={}", child_dir_.string(),
                 s.error().message);
  }
}

bool replace_reference(std::string& text, std::string_view old_path, std::string_view new_path) {
  if (old_path.empty()) return false;
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  bool changed = false;
  while ((pos = text.find(old_path, pos)) != std::string::npos) {
    const size_t end = pos + old_path.size();
    const bool starts = pos == 0 || opens_reference(char_before(text, pos));
    const bool ends =
        end == text.size() || closes_reference(text::decode_utf8_unit(text, end).scalar);
    if (starts && ends) {
      out.append(text, copied, pos - copied);
      out.append(new_path);
      copied = end;
      changed = true;
    }
    pos = end;
  }
  if (!changed) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

bool rewrite_value(json::Value& value, std::string_view old_path, std::string_view new_path) {
  if (value.is_string()) {
    return replace_reference(value.get_ref<std::string&>(), old_path, new_path);
  }
  bool changed = false;
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) changed = rewrite_value(item, old_path, new_path) || changed;
  }
  return changed;
}

bool rewrite(std::vector<transcripts::MessageRecord>& records,
             std::vector<transcripts::CompactionRecord>& compactions, std::string_view old_path,
             std::string_view new_path) {
  bool changed = false;
  for (auto& r : records) {
    changed = rewrite_value(r.blocks, old_path, new_path) || changed;
    if (r.meta) changed = rewrite_value(*r.meta, old_path, new_path) || changed;
  }
  for (auto& c : compactions) {
    changed = replace_reference(c.summary, old_path, new_path) || changed;
    if (c.retained_tail) changed = rewrite_value(*c.retained_tail, old_path, new_path) || changed;
    if (c.details) changed = rewrite_value(*c.details, old_path, new_path) || changed;
  }
  return changed;
}

Result<ForkFiles> preserve(const std::filesystem::path& data_root, std::string_view parent_id,
                           std::string_view child_id,
                           std::vector<transcripts::MessageRecord>& records,
                           std::vector<transcripts::CompactionRecord>& compactions) {
  auto parent_dir = scratch::session_dir(data_root, parent_id);
  if (!parent_dir) return fail_text("invalid source session id");
  auto child_dir = scratch::session_dir(data_root, child_id);
  if (!child_dir) return fail_text("invalid child session id");
  struct stat st {};
  if (::lstat(child_dir->c_str(), &st) == 0)
    return fail_text("fork scratch directory already exists");
  if (errno != ENOENT) return fail(platform::os_error(errno));
  ForkFiles files(*child_dir);

  int root_fd = ::open(data_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    if (errno == ENOENT) return files;
    return fail(platform::os_error(errno));
  }
  platform::UniqueFd root(root_fd);
  std::optional<platform::UniqueFd> pasted;
  {
    auto scratch_fd = open_folder(root.get(), "scratch");
    if (!scratch_fd) return fail(std::move(scratch_fd.error()));
    if (!*scratch_fd) return files;
    auto parent_fd = open_folder((*scratch_fd)->get(), std::string(parent_id));
    if (!parent_fd) return fail(std::move(parent_fd.error()));
    if (!*parent_fd) return files;
    auto pasted_fd = open_folder((*parent_fd)->get(), "pasted");
    if (!pasted_fd) return fail(std::move(pasted_fd.error()));
    if (!*pasted_fd) return files;
    pasted = std::move(*pasted_fd);
  }
  auto names = entry_names(pasted->get());
  if (!names) return fail(std::move(names.error()));

  const std::filesystem::path source_dir = *parent_dir / "pasted";
  const std::filesystem::path target_dir = *child_dir / "pasted";
  for (const auto& name : *names) {
    const std::string old_text = text::to_utf8_lossy((source_dir / name).native());
    const std::string new_text = text::to_utf8_lossy((target_dir / name).native());
    bool changed = rewrite(records, compactions, old_text, new_text);
    struct stat entry {};
    const bool regular = ::fstatat(pasted->get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISREG(entry.st_mode);
    if (regular) {
      std::error_code ec;
      auto canonical = std::filesystem::canonical(source_dir / name, ec);
      if (ec) return fail(platform::os_error(ec.value()));
      const std::string canonical_text = text::to_utf8_lossy(canonical.native());
      if (canonical_text != old_text) {
        changed = rewrite(records, compactions, canonical_text, new_text) || changed;
      }
    }
    if (!changed) continue;
    if (!regular) return fail_text(std::string(kNotRegular));
    TRY(copy_entry(pasted->get(), name, target_dir));
  }
  return files;
}

}  // namespace sessions::fork_files

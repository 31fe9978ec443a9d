#include "turn/plans/artifact.h"

#include <date/date.h>
#include <date/tz.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "local_zone.h"
#include "platform/file.h"
#include "text/sha256.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "sessions/plans/approval.h"

namespace plans::artifact {
namespace fs = std::filesystem;
using approval::plan_error;
using platform::UniqueFd;

namespace {

constexpr std::string_view kTarn = ".tarn";

Result<UniqueFd> open_folder_at(int parent_fd, const std::string& name) {
  for (;;) {
    const int fd = ::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(platform::os_error(errno));
  }
}

bool is_folder(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

// Letters and numerals of every script: the Alphabetic property, or any numeric category.
bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Writes, forces to the device and closes; the descriptor is closed on every path.
Status write_through(platform::WritableFile file, std::string_view data) {
  if (auto s = file.append(data); !s) return s;
  if (auto s = file.sync(); !s) return s;
  return file.close();
}

}  // namespace

Result<UniqueFd> safe_directory(int parent_fd, std::string_view name, bool create) {
  const std::string entry(name);
  auto opened = open_folder_at(parent_fd, entry);
  if (!opened && create && platform::is_os_error(opened.error(), ENOENT)) {
    if (::mkdirat(parent_fd, entry.c_str(), 0777) != 0) {
      return fail(plan_error("PLAN_ARTIFACT_PATH_UNSAFE"));
    }
    opened = open_folder_at(parent_fd, entry);
  }
  // A link (even to a folder) or a file fails the O_NOFOLLOW|O_DIRECTORY open.
  if (!opened || !is_folder(opened->get())) return fail(plan_error("PLAN_ARTIFACT_PATH_UNSAFE"));
  return std::move(*opened);
}

Result<PlanFolder> plan_directory(const fs::path& workspace, std::string_view kind, bool create) {
  // A workspace holding a NUL byte names no folder (the system would cut it at the NUL).
  if (!platform::check_path(workspace)) return fail(plan_error("PLAN_WORKSPACE_REQUIRED"));
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec || root.empty()) return fail(plan_error("PLAN_WORKSPACE_REQUIRED"));
  auto root_fd = platform::open_fd(root, O_PATH | O_NOFOLLOW);
  if (!root_fd) return fail(plan_error("PLAN_WORKSPACE_REQUIRED"));
  if (!is_folder(root_fd->get())) return fail(plan_error("PLAN_ARTIFACT_PATH_UNSAFE"));
  auto tarn = safe_directory(root_fd->get(), kTarn, create);
  if (!tarn) return fail(std::move(tarn.error()));
  auto folder = safe_directory(tarn->get(), kind, create);
  if (!folder) return fail(std::move(folder.error()));
  fs::path folder_path = root / kTarn / kind;
  return PlanFolder{std::move(root), std::move(folder_path), std::move(*folder)};
}

std::string slug_of(std::string_view title, std::string_view kind) {
  const std::string_view t = text::trim(title);
  std::string slug;
  size_t chars = 0;
  for (size_t pos = 0; pos < t.size();) {
    const text::Utf8Unit unit = text::decode_utf8_unit(t, pos);
    const char32_t c = unit.scalar;
    if (is_alphanumeric(c)) {
      // Only ASCII capitals are lowered: other scripts keep their case.
      text::append_utf8(slug, c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
      ++chars;
    } else if (!slug.empty() && slug.back() != '-') {
      slug.push_back('-');
      ++chars;
    }
    pos += unit.length;
    if (chars > 63) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.empty()) return std::string(kind);
  return slug;
}

std::string stamp_of(std::chrono::system_clock::time_point at) {
  const auto zoned =
      date::make_zoned(local_time::zone(), std::chrono::floor<std::chrono::seconds>(at));
  return date::format("%Y%m%d-%H%M", zoned.get_local_time());
}

void PublishedArtifact::remove() {
  if (folder.valid() && !file_name.empty()) {
    (void)platform::remove_file_at(folder.get(), absolute_path.parent_path(), file_name);
  }
}

Result<PublishedArtifact> publish_artifact(const fs::path& workspace, std::string_view kind,
                                           std::string_view title, std::string_view markdown) {
  return publish_artifact(workspace, kind, title, markdown, std::chrono::system_clock::now());
}

Result<PublishedArtifact> publish_artifact(const fs::path& workspace, std::string_view kind,
                                           std::string_view title, std::string_view markdown,
                                           std::chrono::system_clock::time_point at) {
  if (markdown.empty()) return fail(plan_error("PLAN_INVALID_ARGUMENT"));
  if (markdown.size() > kMaxMarkdownBytes) return fail(plan_error("PLAN_MARKDOWN_TOO_LARGE"));
  auto dir = plan_directory(workspace, kind, /*create=*/true);
  if (!dir) return fail(std::move(dir.error()));
  const std::string stamp = stamp_of(at);
  const std::string slug = slug_of(title, kind);
  const platform::WritableFile::Options create_new{
      .create = platform::WritableFile::Create::kExclusive, .permissions = 0666, .no_follow = true};
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::string name = attempt == 1 ? stamp + "-" + slug + ".md"
                                    : stamp + "-" + slug + "-" + std::to_string(attempt) + ".md";
    auto file = platform::WritableFile::open_at(dir->fd.get(), dir->folder, name, create_new);
    if (!file) {
      // Anything at the name, a dangling link included, makes the name taken.
      if (platform::is_os_error(file.error(), EEXIST)) continue;
      return fail(plan_error("PLAN_ARTIFACT_WRITE_FAILED"));
    }
    if (!write_through(std::move(*file), markdown)) {
      (void)platform::remove_file_at(dir->fd.get(), dir->folder, name);
      return fail(plan_error("PLAN_ARTIFACT_WRITE_FAILED"));
    }
    PublishedArtifact out;
    out.artifact = model::PlanArtifact{
        .relative_path = std::string(kTarn) + "/" + std::string(kind) + "/" + name,
        .sha256 = text::sha256_hex(markdown),
        .size_bytes = markdown.size()};
    out.absolute_path = dir->folder / name;
    out.folder = std::move(dir->fd);
    out.file_name = std::move(name);
    return out;
  }
  return fail(plan_error("PLAN_ARTIFACT_COLLISION_LIMIT"));
}

std::optional<std::string> artifact_file_name(std::string_view relative_path,
                                              std::string_view kind) {
  if (relative_path.empty() || relative_path.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= relative_path.size()) {
    size_t end = relative_path.find('/', start);
    if (end == std::string_view::npos) end = relative_path.size();
    std::string_view part = relative_path.substr(start, end - start);
    if (part == ".") {
      // A leading "." is a component of its own; later ones mean nothing.
      if (parts.empty() && start == 0) return std::nullopt;
    } else if (!part.empty()) {
      parts.push_back(part);
    }
    start = end + 1;
  }
  if (parts.size() != 3 || parts[0] != kTarn || parts[1] != kind) return std::nullopt;
  const std::string_view name = parts[2];
  if (name == ".." || name.size() < 3 || !name.ends_with(".md") ||
      name.find('\\') != std::string_view::npos || !text::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return std::string(name);
}

Result<UniqueFd> safe_artifact_path(const PlanFolder& folder, std::string_view kind,
                                    std::string_view relative_path) {
  auto name = artifact_file_name(relative_path, kind);
  if (!name) return fail(plan_error("PLAN_ARTIFACT_PATH_UNSAFE"));
  int fd = -1;
  do {
    // O_NONBLOCK: a FIFO put in the file's place must not hold the open.
    fd = ::openat(folder.fd.get(), name->c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd < 0) {
    // Tell a missing or unreadable file from something that is no regular file at all.
    if (::fstatat(folder.fd.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(plan_error("PLAN_ARTIFACT_NOT_READY"));
    }
    if (!S_ISREG(st.st_mode)) return fail(plan_error("PLAN_ARTIFACT_PATH_UNSAFE"));
    return fail(plan_error("PLAN_ARTIFACT_NOT_READY"));
  }
  UniqueFd file(fd);
  if (::fstat(file.get(), &st) != 0) return fail(plan_error("PLAN_ARTIFACT_NOT_READY"));
  if (!S_ISREG(st.st_mode)) return fail(plan_error("PLAN_ARTIFACT_PATH_UNSAFE"));
  return file;
}

Status verify_artifact(const fs::path& workspace, std::string_view kind,
                       const model::PlanArtifact& artifact) {
  auto dir = plan_directory(workspace, kind, /*create=*/false);
  if (!dir) return fail(std::move(dir.error()));
  auto file = safe_artifact_path(*dir, kind, artifact.relative_path);
  if (!file) return fail(std::move(file.error()));
  text::Sha256 digest;
  uint64_t total = 0;
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = platform::read_some(file->get(), buf.data(), buf.size());
    if (!n) return fail(plan_error("PLAN_ARTIFACT_NOT_READY"));
    if (*n == 0) break;
    total += *n;
    // A file longer than recorded cannot match; no need to read the rest of it.
    if (total > artifact.size_bytes) return fail(plan_error("PLAN_ARTIFACT_HASH_MISMATCH"));
    digest.update(std::string_view(buf.data(), *n));
  }
  if (total != artifact.size_bytes || digest.finish_hex() != artifact.sha256) {
    return fail(plan_error("PLAN_ARTIFACT_HASH_MISMATCH"));
  }
  return {};
}

}  // namespace plans::artifact

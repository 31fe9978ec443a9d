// File rewrites of the relocation command: JSON files, transcripts and capability files.
//
// Every rewrite goes through a sibling temporary file created exclusively with the target's
// permission bits, forced to the device, then renamed over the target. The target itself is
// never opened for writing, so a failure leaves it as it was; the temporary file is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "relocation/relocation.h"
#include "text/uuid.h"

namespace data_relocation {

namespace fs = std::filesystem;

namespace {

// The temporary sibling of one rewrite. Removed when dropped unless it was renamed into place.
class TempFile {
 public:
  // A moved-from TempFile owns nothing, so its destructor removes nothing.
  TempFile(TempFile&& o) noexcept : file_(std::exchange(o.file_, std::nullopt)) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() { discard(); }

  // Creates the sibling of `target` with `mode` (set again explicitly, so the umask does not
  // narrow it).
  static Result<TempFile> create(const fs::path& target, mode_t mode) {
    fs::path path = temporary_sibling(target);
    auto file =
        platform::WritableFile::open(path, {.create = platform::WritableFile::Create::kExclusive,
                                            .permissions = mode,
                                            .no_follow = true});
    if (!file) return fail(std::move(file.error()).context("create " + path.string()));
    TempFile temp(std::move(*file));
    if (::fchmod(temp.file_->fd(), mode) != 0)
      return fail(platform::os_error(errno).context("chmod " + path.string()));
    return temp;
  }

  Status write(std::string_view data) {
    if (auto s = file_->append(data); !s)
      return fail(std::move(s.error()).context("write " + file_->path().string()));
    return {};
  }

  // Forces the content to the device, closes and renames over `target`.
  Status commit(const fs::path& target) {
    const fs::path path = file_->path();
    if (auto s = file_->sync(); !s)
      return fail(std::move(s.error()).context("sync " + path.string()));
    if (auto s = file_->close(); !s)
      return fail(std::move(s.error()).context("close " + path.string()));
    if (auto s = platform::rename_file(path, target); !s)
      return fail(
          std::move(s.error()).context("rename " + path.string() + " to " + target.string()));
    file_.reset();
    return {};
  }

  void discard() {
    if (!file_) return;
    const fs::path path = file_->path();
    file_.reset();
    ::unlink(path.c_str());
  }

 private:
  explicit TempFile(platform::WritableFile file) : file_(std::move(file)) {}

  // Empty once renamed into place or discarded.
  std::optional<platform::WritableFile> file_;
};

// The permission bits of `path` itself (not following a link).
Result<mode_t> permission_bits(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return fail(platform::os_error(errno).context("inspect " + path.string()));
  return static_cast<mode_t>(st.st_mode & 07777);
}

// Opens a file for reading without following a link in its last component.
Result<platform::UniqueFd> open_for_reading(const fs::path& path) {
  auto fd = platform::open_fd(path.string(), O_RDONLY | O_NOFOLLOW);
  if (!fd) return fail(fd.error().context("open " + path.string()));
  return std::move(*fd);
}

Result<std::string> read_whole(const fs::path& path) {
  auto fd = open_for_reading(path);
  if (!fd) return fail(std::move(fd.error()));
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = platform::read_some(fd->get(), buf, sizeof buf);
    if (!n) return fail(n.error().context("read " + path.string()));
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Reads a file line by line through a buffer of 8 KiB; each line keeps its line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // False at the end of the file; otherwise `line` holds the next line (without a line feed
  // only when it is the last line of the file).
  Result<bool> next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        if (nl) {
          const size_t n = static_cast<const char*>(nl) - start + 1;
          line.append(start, n);
          pos_ += n;
          return true;
        }
        line.append(start, len_ - pos_);
        pos_ = len_;
      }
      auto n = platform::read_some(fd_, buf_, sizeof buf_);
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) return !line.empty();
      pos_ = 0;
      len_ = *n;
    }
  }

 private:
  int fd_;
  char buf_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

fs::path temporary_sibling(const fs::path& target) {
  fs::path out = target;
  out.replace_extension("relocate-" + text::new_uuid_v4());
  return out;
}

Status rewrite_json(const fs::path& path, const Roots& roots, const JsonTransform& transform) {
  auto present = regular_file(path);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return {};
  auto content = read_whole(path);
  if (!content) return fail(std::move(content.error()));
  auto value = json::parse(*content);
  if (!value) return fail(std::move(value.error()).context("parse relocation metadata"));
  auto mode = permission_bits(path);
  if (!mode) return fail(std::move(mode.error()));
  auto temp = TempFile::create(path, *mode);
  if (!temp) return fail(std::move(temp.error()));
  if (!transform(roots, *value)) return {};  // the temporary file goes with `temp`
  if (auto s = temp->write(json::to_compact(*value)); !s) return s;
  return temp->commit(path);
}

Status rewrite_transcript(const fs::path& path, const Roots& roots) {
  auto present = regular_file(path);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return {};
  auto mode = permission_bits(path);
  if (!mode) return fail(std::move(mode.error()));
  auto temp = TempFile::create(path, *mode);
  if (!temp) return fail(std::move(temp.error()));
  auto fd = open_for_reading(path);
  if (!fd) return fail(std::move(fd.error()));

  LineReader reader(fd->get());
  std::string line;
  std::string out;  // pending output, written in large pieces
  bool changed = false;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return fail(std::move(more.error()).context("read " + path.string()));
    if (!*more) break;
    const bool terminated = line.back() == '\n';
    auto value = json::parse(line);
    if (!value) {
      if (terminated) return fail(std::move(value.error()).context("parse relocation transcript"));
      out.append(line);  // an unfinished last line: kept as it is
      break;
    }
    if (roots.structured(*value)) {
      changed = true;
      json::append_compact(out, *value);
      if (terminated) out.push_back('\n');
    } else {
      out.append(line);
    }
    if (out.size() >= (1u << 20)) {
      if (auto s = temp->write(out); !s) return s;
      out.clear();
    }
  }
  if (!changed) return {};
  if (auto s = temp->write(out); !s) return s;
  return temp->commit(path);
}

std::optional<CapabilityIdentity> read_capability_identity(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  CapabilityIdentity identity;
  bool has_kind = false, has_level = false, has_id = false;
  for (auto it = value->begin(); it != value->end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == "project_path") {
      if (v.is_string()) {
        identity.project_path = v.get<std::string>();
      } else if (!v.is_null()) {
        return std::nullopt;
      }
      continue;
    }
    if (!v.is_string()) return std::nullopt;
    if (key == "kind") {
      identity.kind = v.get<std::string>();
      has_kind = true;
    } else if (key == "level") {
      identity.level = v.get<std::string>();
      has_level = true;
    } else if (key == "id") {
      identity.id = v.get<std::string>();
      has_id = true;
    } else {
      return std::nullopt;
    }
  }
  if (!has_kind || !has_level || !has_id) return std::nullopt;
  return identity;
}

std::string capability_identity_key(const CapabilityIdentity& identity) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("kind", identity.kind)
      .field("level", identity.level)
      .field("id", identity.id);
  if (identity.project_path) w.field("project_path", *identity.project_path);
  w.end_object();
  return out;
}

Status rewrite_capability_file(const fs::path& path, const Roots& roots) {
  auto present = regular_file(path);
  if (!present) return fail(std::move(present.error()));
  if (!*present) return {};
  auto content = read_whole(path);
  if (!content) return fail(std::move(content.error()));
  auto value = json::parse(*content);
  if (!value) return fail(std::move(value.error()).context("parse relocation capability metadata"));
  if (!value->is_object()) return fail_text("invalid relocation capability metadata");
  auto values = value->find("values");
  if (values == value->end() || !values->is_object())
    return fail_text("invalid relocation capability metadata");

  nlohmann::json renamed = nlohmann::json::object();
  bool changed = false;
  for (auto it = values->begin(); it != values->end(); ++it) {  // ascending key order
    std::string key = it.key();
    if (auto identity = read_capability_identity(key); identity && identity->project_path) {
      if (auto mapped = roots.remap(*identity->project_path)) {
        identity->project_path = std::move(*mapped);
        key = capability_identity_key(*identity);
        changed = true;
      }
    }
    if (renamed.contains(key))
      return fail_text("relocated capability identity conflicts with an existing identity");
    renamed[key] = it.value();
  }
  if (!changed) return {};
  *values = std::move(renamed);

  auto mode = permission_bits(path);
  if (!mode) return fail(std::move(mode.error()));
  auto temp = TempFile::create(path, *mode);
  if (!temp) return fail(std::move(temp.error()));
  if (auto s = temp->write(json::to_compact(*value)); !s) return s;
  return temp->commit(path);
}

}  // namespace data_relocation

#include "config_sync/capture/instruction_files.h"

#include <sys/stat.h>

#include <system_error>

#include "platform/file.h"
#include "platform/home.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "text/whitespace.h"

namespace config_sync::domains::capture_impl {
namespace {

enum class Kind { kNone, kRegular, kLink, kOther };

// A path holding a NUL byte names nothing on disk (the system would cut it at the NUL).
Kind kind_of(const std::filesystem::path& path) {
  if (!platform::check_path(path)) return Kind::kNone;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Kind::kNone;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  return Kind::kOther;
}

}  // namespace

std::optional<std::filesystem::path> global_instruction_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".tarn" / "agent" / kInstructionFileName;
}

Result<std::filesystem::path> global_instruction_path_for_sync() {
  auto path = global_instruction_path();
  if (!path) return fail("CONFIG_SYNC_INVALID", "home directory is unavailable");
  return *path;
}

Result<std::optional<std::string>> read_instruction_file(const std::filesystem::path& path) {
  if (kind_of(path) != Kind::kRegular) return std::optional<std::string>();
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (!text::is_valid_utf8(*bytes))
    return fail("CONFIG_SYNC_INVALID", "instruction file is not UTF-8");
  if (text::is_blank(*bytes)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*bytes));
}

Status write_instruction_file(const std::filesystem::path& path, std::string_view bytes) {
  if (!platform::check_path(path))
    return fail("CONFIG_SYNC_INVALID", "instruction path is invalid");
  if (kind_of(path) == Kind::kLink)
    return fail("CONFIG_SYNC_INVALID", "instruction file is a symbolic link");
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return fail("CONFIG_SYNC_INVALID", "instruction path has no parent");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail_text("create " + parent.string() + ": " + ec.message());
  const std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name))
    return fail("CONFIG_SYNC_INVALID", "instruction path is invalid");

  const std::filesystem::path temporary =
      parent / ("." + name + "." + text::new_uuid_v4() + ".tmp");
  {
    auto file = platform::WritableFile::open(
        temporary, {.create = platform::WritableFile::Create::kExclusive, .no_follow = true});
    if (!file) return fail(std::move(file.error()).context("write " + temporary.string()));
    if (auto s = file->append(bytes); !s)
      return fail(std::move(s.error()).context("write " + temporary.string()));
    if (auto s = file->close(); !s)
      return fail(std::move(s.error()).context("write " + temporary.string()));
  }
  if (auto s = platform::rename_file(temporary, path); !s) {
    (void)platform::remove_file(temporary);
    return fail("CONFIG_SYNC_IO", "replace instruction file: " + s.error().message);
  }
  return {};
}

Status remove_instruction_file(const std::filesystem::path& path) {
  switch (kind_of(path)) {
    case Kind::kLink:
      return fail("CONFIG_SYNC_INVALID", "instruction file is a symbolic link");
    case Kind::kRegular:
      if (auto s = platform::remove_file(path); !s)
        return fail(std::move(s.error()).context("remove " + path.string()));
      return {};
    default:
      return {};
  }
}

}  // namespace config_sync::domains::capture_impl

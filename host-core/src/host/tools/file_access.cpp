#include "tools/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/fd.h"
#include "platform/file.h"
#include "tools/ignore/ignore_rules.h"
#include "tools/open_nofollow.h"

namespace tools::file_access {
namespace {

IoError from_errno(int e) {
  if (e == ELOOP) return {Failure::kLink, "PATH_OUTSIDE_WORKSPACE"};
  return {e == ENOENT ? Failure::kNotFound : Failure::kOther, platform::os_error_text(e)};
}

IoError from_walk(const NoFollowError& e) {
  if (e.link_met()) return {Failure::kLink, e.message};
  if (e.making_folders) return {Failure::kMakeFolders, e.message};
  return {e.os_error == ENOENT ? Failure::kNotFound : Failure::kOther, e.message};
}

IoError from_layer(const Error& e) {
  for (int code : {ELOOP, ENOENT}) {
    if (platform::is_os_error(e, code)) return from_errno(code);
  }
  return {Failure::kOther, e.message};
}

}  // namespace

ToolError IoError::to_tool_error(std::string_view what, const std::string* not_found_path) const {
  switch (kind) {
    case Failure::kLink:
      return ToolError(text, text);
    case Failure::kNotFound:
      if (not_found_path != nullptr) {
        return ToolError("FILE_NOT_FOUND", "File not found: " + *not_found_path);
      }
      break;
    case Failure::kMakeFolders:
      return ToolError("TOOL_FAILED", "mkdir failed: " + text);
    case Failure::kOther:
      break;
  }
  return ToolError("TOOL_FAILED", std::string(what) + " failed: " + text);
}

IoResult<OpenFile> open_existing(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it has no effect on the
  // regular files and folders that are read afterwards.
  auto fd = open_nofollow(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::unexpected(from_walk(fd.error()));
  OpenFile out;
  if (::fstat(fd->get(), &out.st) != 0) return std::unexpected(from_errno(errno));
  out.fd = std::move(*fd);
  return out;
}

IoResult<std::string> read_rest(int fd, size_t size_hint, size_t max) {
  // The size from the metadata is read in one piece; a file that grew since is read on in
  // small pieces, so the common case never reallocates.
  std::string out;
  const size_t first = std::min(size_hint, max);
  // Read straight into the string's memory, without filling it with zeros first (for a large
  // file that fill costs as much as the read).
  std::optional<Error> failed;
  out.resize_and_overwrite(first, [&](char* data, size_t len) noexcept {
    auto got = platform::read_full(fd, data, len);
    if (got) return *got;
    failed = std::move(got.error());
    return size_t{0};
  });
  if (failed) return std::unexpected(IoError{Failure::kOther, failed->message});
  if (out.size() < first) return out;
  char buf[65536];
  while (out.size() < max) {
    auto n = platform::read_some(fd, buf, std::min(sizeof buf, max - out.size()));
    if (!n) return std::unexpected(IoError{Failure::kOther, n.error().message});
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

IoResult<std::string> read_whole(const std::filesystem::path& path) {
  auto file = open_existing(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_rest(file->fd.get(), static_cast<size_t>(std::max<off_t>(file->st.st_size, 0)));
}

IoResult<void> write_file(const std::filesystem::path& path, std::string_view data,
                          bool make_parents) {
  return write_file(path, std::span<const std::string_view>(&data, 1), make_parents);
}

IoResult<void> write_file(const std::filesystem::path& path,
                          std::span<const std::string_view> pieces, bool make_parents) {
  auto parent = open_parent_nofollow(path, make_parents);
  if (!parent) return std::unexpected(from_walk(parent.error()));
  auto saved = platform::save_file_at(parent->fd.get(), parent->path, parent->name, pieces, 0666);
  if (!saved) return std::unexpected(from_layer(saved.error()));
  return {};
}

IoResult<void> remove(const std::filesystem::path& path) {
  auto parent = open_parent_nofollow(path, false);
  if (!parent) return std::unexpected(from_walk(parent.error()));
  struct stat st {};
  if (::fstatat(parent->fd.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(from_errno(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(from_errno(ELOOP));
  auto removed = platform::remove_file_at(parent->fd.get(), parent->path, parent->name);
  if (!removed) return std::unexpected(from_layer(removed.error()));
  return {};
}

std::optional<struct stat> stat_nofollow(const std::filesystem::path& path) {
  auto fd = open_nofollow(path, O_PATH);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  return st;
}

bool identity(const std::filesystem::path& path, dev_t& dev, ino_t& ino) {
  const std::optional<struct stat> st = stat_nofollow(path);
  if (!st) return false;
  dev = st->st_dev;
  ino = st->st_ino;
  return true;
}

const std::string* string_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

ToolResult<workspace::ResolvedToolPath> resolve_checked(
    const std::filesystem::path& workspace_root,
    const std::optional<std::filesystem::path>& scratch_root, const std::string& argument,
    bool allow_external, const confinement::CallConfinement* confined,
    confinement::Access access) {
  auto resolved = workspace::resolve_tool_path_with_external(workspace_root, scratch_root, argument,
                                                             allow_external);
  if (!resolved) return tool_fail(resolved.error().message, resolved.error().message);
  if (ignore_rules::is_sensitive_path(resolved->path)) {
    return tool_fail(ignore_rules::denied_error(argument));
  }
  if (confined != nullptr) {
    if (auto allowed = confined->check(access, resolved->path); !allowed)
      return std::unexpected(std::move(allowed.error()));
  }
  return std::move(*resolved);
}

}  // namespace tools::file_access

#include "plugins/install/package_tree.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "plugins/install/folders.h"
#include "plugins/install/zip_extract.h"
#include "text/utf8.h"

namespace plugins::install {

namespace {

Result<struct stat> lstat_entry(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return fail(platform::os_error("stat " + path.string(), errno));
  }
  return st;
}

bool holds_manifest(const std::filesystem::path& folder) {
  struct stat st;
  return ::stat((folder / "manifest.json").c_str(), &st) == 0;
}

}  // namespace

Result<std::filesystem::path> find_plugin_root(const std::filesystem::path& folder) {
  if (holds_manifest(folder)) return folder;
  auto listing = platform::list_dir(folder);
  if (!listing) return fail(std::move(listing.error().error));
  for (const platform::DirEntry& entry : listing->entries) {
    const std::filesystem::path path = folder / entry.name;
    auto st = lstat_entry(path);
    if (!st) return fail(std::move(st.error()));
    if (S_ISDIR(st->st_mode) && holds_manifest(path)) return path;
  }
  return fail("PLUGIN_INVALID", "manifest.json missing in package");
}

Status copy_dir_filtered(const std::filesystem::path& source,
                         const std::filesystem::path& destination) {
  if (auto s = make_private_dirs(destination); !s) return s;
  CopyCounters counters;
  return copy_dir_walk(source, destination, counters);
}

Status copy_dir_walk(const std::filesystem::path& source, const std::filesystem::path& destination,
                     CopyCounters& counters) {
  auto listing = platform::list_dir(source);
  if (!listing) return fail(std::move(listing.error().error));
  for (const platform::DirEntry& entry : listing->entries) {
    const std::string shown = text::to_utf8_lossy(entry.name);
    if (shown == "node_modules" || shown == ".git") continue;

    const std::filesystem::path from = source / entry.name;
    const std::filesystem::path to = destination / entry.name;
    auto st = lstat_entry(from);
    if (!st) return fail(std::move(st.error()));
    if (S_ISLNK(st->st_mode)) return fail("PLUGIN_INVALID", "symlinks are not allowed");
    if (S_ISDIR(st->st_mode)) {
      if (auto s = make_private_dirs(to); !s) return s;
      if (auto s = copy_dir_walk(from, to, counters); !s) return s;
    } else if (S_ISREG(st->st_mode)) {
      if (++counters.files > kMaxPackageFiles) {
        return fail("PLUGIN_INVALID", "too many files in package");
      }
      counters.bytes += static_cast<uint64_t>(st->st_size);
      if (counters.bytes > kMaxPackageBytes) {
        return fail(package_too_large());
      }
      if (auto s = platform::copy_file(from, to, platform::Durability::kAtomic); !s) {
        return fail_text("copy " + from.string() + ": " + s.error().message);
      }
    }
  }
  return {};
}

}  // namespace plugins::install

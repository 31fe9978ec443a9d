// Resource packages of folder skills: what configuration sync sends besides the document, and
// how a received package lands in a local folder skill.
//
// Both directions refuse anything that could reach outside the skill's folder: absolute paths,
// traversal, symbolic links and special files. The skill's own document is never part of a
// package.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "capabilities/directories.h"
#include "capabilities/skills/documents.h"
#include "capabilities/skills/internal.h"
#include "capabilities/skills/registry.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "text/utf8.h"
#include "text/uuid.h"

namespace user_skills {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTooManyFiles = "skill package contains too many files";
constexpr std::string_view kTooLarge = "skill package is too large";
constexpr std::string_view kResourceTooLarge = "skill package resource is too large";
constexpr std::string_view kTraversal = "package path contains traversal";

bool plain_name(std::string_view c) { return !c.empty() && c != "." && c != ".." && c != "/"; }

// The components of `path` after `root`, when `root` is a prefix of it component by component.
std::optional<std::vector<std::string>> rest_after(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; p != path.end(); ++p) out.push_back(p->native());
  return out;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

Result<std::optional<fs::path>> UserSkillRegistry::package_root(const fs::path& document,
                                                               CapabilityLevel level,
                                                               const OptionalPath& project_path) {
  auto dir = agent_capabilities::capability_dir(level, view_of(project_path), "skills");
  if (!dir) return fail(std::move(dir.error()));
  if (!has_folder_placement(document, *dir)) return std::optional<fs::path>();
  const fs::path parent = document.parent_path();
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0)
    return fail(platform::os_error(errno).context("inspect skill package " + parent.string()));
  if (!S_ISDIR(st.st_mode))
    return fail("SKILL_INVALID", "skill package root must be a real directory");
  return std::optional<fs::path>(parent);
}

Status collect_package_files(const fs::path& root, const fs::path& folder,
                             std::vector<PackageEntry>& package, uint64_t& total) {
  if (package.size() > kMaxPackageFiles) return fail("SKILL_LIMIT_EXCEEDED", kTooManyFiles);
  auto listing = platform::list_dir(folder);
  if (!listing) return fail(std::move(listing.error().error));
  for (const auto& entry : listing->entries) {
    const fs::path path = folder / entry.name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
      return fail(platform::os_error(errno).context("inspect " + path.string()));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = collect_package_files(root, path, package, total); !s) return s;
      continue;
    }
    if (S_ISLNK(st.st_mode))
      return fail("SKILL_INVALID", "skill packages cannot contain symbolic links");
    if (!S_ISREG(st.st_mode))
      return fail("SKILL_INVALID", "skill package contains a non-file entry");
    if (is_skill_document_name(entry.name)) continue;

    auto rest = rest_after(root, path);
    if (!rest) return fail("SKILL_INVALID", "package path escapes its root");
    if (rest->empty()) return fail("SKILL_INVALID", "package path is empty");
    std::string relative;
    for (const auto& c : *rest) {
      if (c == "." || c == "..") return fail("SKILL_INVALID", kTraversal);
      if (!text::is_valid_utf8(c)) return fail("SKILL_INVALID", "package path is not UTF-8");
      if (c.empty() || c.find('/') != std::string::npos || c.find('\\') != std::string::npos)
        return fail("SKILL_INVALID", "package path contains an unsafe name");
      if (!relative.empty()) relative.push_back('/');
      relative += c;
    }

    if (static_cast<uint64_t>(st.st_size) > kMaxPackageFileBytes)
      return fail("SKILL_LIMIT_EXCEEDED", kResourceTooLarge);
    auto bytes = platform::read_file(path);
    if (!bytes) return fail(std::move(bytes.error()).context("read " + path.string()));
    if (bytes->size() > kMaxPackageFileBytes)
      return fail("SKILL_LIMIT_EXCEEDED", kResourceTooLarge);
    total = saturating_add(total, bytes->size());
    if (total > kMaxPackageBytes) return fail("SKILL_LIMIT_EXCEEDED", kTooLarge);
    if (package.size() >= kMaxPackageFiles) return fail("SKILL_LIMIT_EXCEEDED", kTooManyFiles);
    package.push_back({std::move(relative), std::move(*bytes)});
  }
  return {};
}

Result<std::vector<PackageEntry>> UserSkillRegistry::package_files(
    std::string_view id, CapabilityLevel level, const OptionalPath& project_path) {
  auto found = find(id, level, project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::vector<PackageEntry>();
  return package_files_listed(**found, level, project_path);
}

Result<std::vector<PackageEntry>> UserSkillRegistry::package_files_listed(
    const UserSkillRecord& record, CapabilityLevel level, const OptionalPath& project_path) {
  auto root = package_root(record.document, level, project_path);
  if (!root) return fail(std::move(root.error()));
  if (!*root) return std::vector<PackageEntry>();
  std::vector<PackageEntry> package;
  uint64_t total = 0;
  if (auto s = collect_package_files(**root, **root, package, total); !s)
    return fail(std::move(s.error()));
  std::sort(package.begin(), package.end(),
            [](const PackageEntry& a, const PackageEntry& b) { return a.path < b.path; });
  return package;
}

Status ensure_no_symlink_path(const fs::path& root, const fs::path& path) {
  auto rest = rest_after(root, path);
  if (!rest) return fail("SKILL_INVALID", "package path escapes its root");
  fs::path walked = root;
  for (const auto& c : *rest) {
    if (!plain_name(c)) return fail("SKILL_INVALID", kTraversal);
    walked /= c;
    struct stat st;
    if (::stat(walked.c_str(), &st) != 0) continue;
    if (::lstat(walked.c_str(), &st) != 0)
      return fail(platform::os_error(errno).context("inspect " + walked.string()));
    if (S_ISLNK(st.st_mode))
      return fail("SKILL_INVALID", "skill package path cannot traverse a symbolic link");
  }
  return {};
}

Status UserSkillRegistry::write_package_files(std::string_view id, CapabilityLevel level,
                                              const OptionalPath& project_path,
                                              const std::vector<PackageEntry>& package) {
  if (package.size() > kMaxPackageFiles) return fail("SKILL_LIMIT_EXCEEDED", kTooManyFiles);
  uint64_t total = 0;
  for (const auto& e : package) {
    if (e.bytes.size() > UINT64_MAX - total) return fail("SKILL_LIMIT_EXCEEDED", kTooLarge);
    total += e.bytes.size();
  }
  if (total > kMaxPackageBytes) return fail("SKILL_LIMIT_EXCEEDED", kTooLarge);
  if (package.empty()) return {};

  auto found = find(id, level, project_path);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return fail("SKILL_INVALID", "skill package target was not found");
  auto root_found = package_root((*found)->document, level, project_path);
  if (!root_found) return fail(std::move(root_found.error()));
  if (!*root_found)
    return fail("SKILL_INVALID", "package resources require a directory-shaped skill");
  const fs::path root = std::move(**root_found);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0)
    return fail(platform::os_error(errno).context("inspect " + root.string()));
  if (!S_ISDIR(st.st_mode)) return fail("SKILL_INVALID", "skill package root is unsafe");

  std::set<std::string_view> seen;
  for (const auto& e : package) {
    const std::string_view p = e.path;
    if (p.empty() || p.front() == '/' || p.front() == '\\' || p.find('\\') != std::string::npos)
      return fail("SKILL_INVALID", "package path is unsafe");
    fs::path target = root;
    for (size_t pos = 0;;) {
      const size_t slash = p.find('/', pos);
      const std::string_view seg = p.substr(pos, slash == std::string_view::npos ? p.npos : slash - pos);
      if (seg.empty() || seg == "." || seg == "..") return fail("SKILL_INVALID", kTraversal);
      target /= std::string(seg);
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
    const std::string file_name = target.filename().string();
    if (is_skill_document_name(file_name))
      return fail("SKILL_INVALID", "package path targets the skill document");
    if (!seen.insert(p).second)
      return fail("SKILL_INVALID", "skill package contains duplicate paths");
    if (e.bytes.size() > kMaxPackageFileBytes)
      return fail("SKILL_LIMIT_EXCEEDED", kResourceTooLarge);
    if (auto s = ensure_no_symlink_path(root, target); !s) return s;

    if (::stat(target.c_str(), &st) != 0) {
      const fs::path parent = target.parent_path();
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail(platform::os_error("", ec.value()).context("create " + parent.string()));
      if (auto s = ensure_no_symlink_path(root, parent); !s) return s;
      platform::ReplaceOptions options;
      options.temporary = parent / ("." + (text::is_valid_utf8(file_name) ? file_name : "resource") +
                                    "." + text::new_uuid_v4() + ".tmp");
      if (auto s = platform::replace_file(target, e.bytes, platform::Durability::kAtomic, options);
          !s)
        return fail(std::move(s.error()).context("write " + target.string()));
      continue;
    }
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto local = platform::read_file(target);
      if (!local) return fail(std::move(local.error()).context("read " + target.string()));
      if (*local != e.bytes)
        return fail("CONFIG_SYNC_CONFLICT", "skill package resource was edited locally");
      continue;
    }
    return fail("SKILL_INVALID", "skill package destination is unsafe");
  }
  return {};
}

}  // namespace user_skills

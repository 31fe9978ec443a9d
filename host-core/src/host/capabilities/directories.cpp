#include "capabilities/directories.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/dir.h"
#include "platform/home.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace agent_capabilities {
namespace fs = std::filesystem;

namespace {

fs::path global_base() {
  if (const char* env = std::getenv("QUOR_AGENT_AGENTS_DIR")) {
    std::string_view v(env);
    if (text::is_valid_utf8(v) && !text::is_blank(v)) return fs::path(std::string(text::trim(v)));
  }
  if (auto home = platform::home_dir()) return *home / ".agents";
  return fs::path(".agents");
}

}  // namespace

Result<fs::path> capability_dir(CapabilityLevel level,
                                const std::optional<std::string_view>& project_path,
                                std::string_view dir_kind) {
  if (level == CapabilityLevel::kGlobal) return global_base() / std::string(dir_kind);
  if (!project_path || text::is_blank(*project_path) ||
      project_path->find('\0') != std::string_view::npos)
    return fail("CAPABILITY_INVALID", "projectPath is required");
  return fs::path(std::string(text::trim(*project_path))) / ".agents" / std::string(dir_kind);
}

FileListing sorted_files(const fs::path& dir, std::string_view extension) {
  FileListing out;
  auto listing = platform::list_dir(dir);
  if (!listing) {
    out.listed = listing.error().missing;
    return out;
  }
  for (const auto& entry : listing->entries) {
    if (!has_extension(entry.name, extension)) continue;
    fs::path p = dir / entry.name;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.files.push_back(std::move(p));
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  return out;
}

bool unreadable_entry(const Error& e) {
  // A failure with no errno (a path that cannot be named, say) is no sign of a file there.
  return e.os_errno != 0 && e.os_errno != ENOENT && e.os_errno != ENOTDIR;
}

bool has_extension(std::string_view name, std::string_view extension) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return text::equals_ignore_ascii_case(name.substr(dot + 1), extension);
}

std::string stat_time(const struct stat& st) {
  db::Instant t;
  t.seconds = st.st_mtim.tv_sec;
  t.nanos = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  return db::format_rfc3339_offset(t);
}

std::string file_timestamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return db::format_rfc3339_offset(db::Instant{});
  return stat_time(st);
}

}  // namespace agent_capabilities

#include "capabilities/moves.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "text/case.h"

namespace agent_capabilities {
namespace fs = std::filesystem;

Status copy_directory_tree(const fs::path& source, const fs::path& destination,
                           bool skip_root_document) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec)
    return fail_text("create " + destination.string() + ": " + platform::os_error_text(ec.value()));
  auto listing = platform::list_dir(source);
  if (!listing) {
    Error out = err("read " + source.string());
    out.causes.push_back(platform::os_error_text(listing.error().os_errno));
    return fail(std::move(out));
  }
  for (const auto& entry : listing->entries) {
    if (entry.is_symlink) continue;
    const fs::path from = source / entry.name;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISREG(st.st_mode)) {
      if (skip_root_document && text::equals_ignore_ascii_case(entry.name, "SKILL.md")) continue;
      if (auto c =
              platform::copy_file(from, destination / entry.name, platform::Durability::kAtomic);
          !c)
        return fail_text("copy " + from.string() + ": " + c.error().message);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto c = copy_directory_tree(from, destination / entry.name, false); !c) return c;
    }
  }
  return {};
}

Status move_capability_file(const fs::path& source, const fs::path& destination) {
  struct stat st;
  if (::stat(destination.c_str(), &st) == 0)
    return fail("CAPABILITY_INVALID", "destination already exists: " + destination.string());
  if (destination.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(platform::os_error("", ec.value()));
  }
  // Both names are forced before the answer, so a power loss cannot undo the move.
  auto owe_both = [&]() -> Status {
    TRY(platform::owe_dir_sync(source.parent_path()));
    return platform::owe_dir_sync(destination.parent_path());
  };
  if (platform::rename_file(source, destination)) return owe_both();

  struct stat src;
  if (::stat(source.c_str(), &src) == 0 && S_ISDIR(src.st_mode)) {
    if (auto c = copy_directory_tree(source, destination, false); !c) return c;
    struct stat dst;
    if (::stat(destination.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
      return fail("CAPABILITY_INVALID", "could not copy directory " + source.string());
  } else {
    if (auto c = platform::copy_file(source, destination, platform::Durability::kAtomic); !c)
      return fail_text("copy " + source.string() + ": " + c.error().message);
  }
  if (auto r = platform::remove_tree(source); !r)
    return fail_text("remove " + source.string() + ": " + r.error().message);
  return owe_both();
}

Status set_moved_capability_state(CapabilityState& state, std::string_view kind,
                                  CapabilityLevel old_level, std::string_view old_id,
                                  const std::optional<std::string_view>& old_project,
                                  CapabilityLevel new_level,
                                  const std::optional<std::string_view>& new_project,
                                  std::string_view new_id, bool enabled) {
  if (state.forget(kind, old_level, old_id, old_project)) {
    if (auto s = state.save(); !s) return s;
  }
  std::optional<std::string_view> project;
  if (new_level == CapabilityLevel::kProject) project = new_project;
  return state.set_enabled(kind, new_level, new_id, project, enabled);
}

}  // namespace agent_capabilities

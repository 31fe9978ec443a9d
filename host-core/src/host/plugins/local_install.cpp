// Installing from a folder or a package file, development loads and removal.
#include <sys/stat.h>

#include <algorithm>

#include <spdlog/spdlog.h>

#include "platform/dir.h"
#include "platform/file.h"
#include "platform/owed_forces.h"
#include "plugins/install/folders.h"
#include "plugins/install/package_tree.h"
#include "plugins/install/zip_extract.h"
#include "plugins/manifest/permissions.h"
#include "plugins/registry.h"
#include "text/case.h"
#include "text/sha256.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "timestamps.h"

namespace plugins::registry {

namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return text::to_utf8_lossy(path.native()); }

// A path holding a NUL byte names nothing on disk (the system would cut it at the NUL).
bool exists_no_follow(const fs::path& path) {
  if (!platform::check_path(path)) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The staging folder of one install, removed with everything inside on every way out
// (a cancellation unwinding through the install included).
class StagingFolder {
 public:
  explicit StagingFolder(fs::path path) : path_(std::move(path)) {}
  ~StagingFolder() { (void)platform::remove_tree(path_); }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Result<std::string> read_package(const fs::path& path) {
  // Measured before it is read, so an oversized file is refused without loading it.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > install::kMaxPackageBytes) {
    return fail(install::package_too_large());
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(std::move(bytes.error()).context("read package " + path_text(path)));
  if (bytes->size() > install::kMaxPackageBytes) {
    return fail(install::package_too_large());
  }
  return std::move(*bytes);
}

// Puts the complete copy `fresh` in place of `installed`: the old copy is renamed aside into
// `aside` first and renamed back when the new one cannot take its place, so a failure never
// leaves a half-written copy where the registry points.
Status swap_into_place(const fs::path& fresh, const fs::path& installed, const fs::path& aside) {
  const bool had_old = exists_no_follow(installed);
  if (had_old) {
    if (auto s = platform::rename_file(installed, aside); !s) {
      return fail_text("move aside " + path_text(installed) + ": " + s.error().message);
    }
  }
  if (auto s = platform::rename_file(fresh, installed); !s) {
    if (had_old) (void)platform::rename_file(aside, installed);
    return fail_text("install " + path_text(installed) + ": " + s.error().message);
  }
  // The registry that names the copy is forced; the copy's name must be too.
  return platform::owe_dir_sync(installed.parent_path());
}

}  // namespace

Result<model::InstallResult> PluginManager::install_from_path(const fs::path& path,
                                                              const InstallOptions& options) {
  if (!exists_no_follow(path)) return fail("PLUGIN_INVALID", "package path missing");

  const fs::path stage_path = plugins_dir() / "cache" / "download" / ("stage-" + text::new_uuid_v4());
  TRY(install::make_private_dirs(stage_path));
  const StagingFolder stage(stage_path);

  fs::path root;
  if (is_folder(path)) {
    root = stage.path() / "content";
    TRY(install::make_private_dirs(root));
    install::CopyCounters counters;
    TRY(install::copy_dir_walk(path, root, counters));
  } else {
    auto bytes = read_package(path);
    if (!bytes) return fail(std::move(bytes.error()));
    if (options.expected_sha256 &&
        !text::equals_ignore_ascii_case(text::sha256_hex(*bytes), *options.expected_sha256)) {
      return fail("PLUGIN_INTEGRITY", "checksum mismatch");
    }
    const fs::path extract = stage.path() / "extract";
    TRY(install::make_private_dirs(extract));
    TRY(install::extract_zip_bytes(*bytes, extract));
    auto found = install::find_plugin_root(extract);
    if (!found) return fail(std::move(found.error()));
    root = std::move(*found);
  }

  auto m = read_manifest(root);
  if (!m) return fail(std::move(m.error()));
  if (is_embedded_surface(m->id)) {
    return fail("PLUGIN_INVALID",
                "this surface is part of the application and cannot be installed as a plugin");
  }

  std::optional<model::PluginSummary> existing;
  if (const model::PluginSummary* e = find(m->id)) existing = *e;
  const bool upgraded = existing && existing->version != m->version;
  std::vector<std::string> diff = permissions::permission_diff(
      m->permissions, existing ? existing->permissions : std::vector<std::string>{});

  const std::vector<std::string> granted =
      options.granted_permissions ? *options.granted_permissions : m->permissions;
  for (const std::string& wanted : m->permissions) {
    if (std::find(granted.begin(), granted.end(), wanted) == granted.end()) {
      return fail("PLUGIN_PERMISSION_DENIED", "missing grant for " + wanted);
    }
  }

  const std::string sid = permissions::sanitize_id(m->id);
  if (upgraded && existing->path) {
    // The previous version names a folder below the backup folder of the id: only a plain
    // name may, or "../.." would reach (and delete) folders outside it.
    if (!is_plain_component(existing->version)) {
      spdlog::warn("plugin backup skipped: previous version is not a plain name id={}", m->id);
    } else {
      const fs::path backup = plugins_dir() / "cache" / "backup" / sid / existing->version;
      (void)platform::remove_tree(backup);
      const fs::path previous(*existing->path);
      if (exists_no_follow(previous)) {
        if (auto s = install::copy_dir_filtered(previous, backup); !s) {
          return fail(std::move(s.error()));
        }
      }
    }
  }

  // The new copy is completed in the staging folder before it takes the old one's place.
  const fs::path installed = installed_dir(m->id);
  const fs::path fresh = stage.path() / "new-copy";
  TRY(install::copy_dir_filtered(root, fresh));
  TRY(install::make_private_dirs(installed.parent_path()));
  if (auto s = swap_into_place(fresh, installed, stage.path() / "previous"); !s) {
    return fail(std::move(s.error()));
  }

  if (auto s = install::make_private_dirs(data_dir_for(m->id)); !s) {
    return fail(std::move(s.error()));
  }

  std::optional<model::PluginMarketplaceMeta> origin = options.marketplace;
  if (!origin && existing) origin = existing->marketplace;
  const std::string now = db::now_rfc3339_offset();
  model::PluginSummary summary{
      .id = m->id,
      .name = m->name,
      .version = m->version,
      .enabled = options.enable,
      .scope = existing ? existing->scope : activation::ActivationScope{},
      .source = options.source,
      .bundled = builtin_ids_.contains(m->id),
      .status = options.enable ? "ready" : "disabled",
      .permissions = granted,
      .path = path_text(installed),
      .capabilities = permissions::derive_capabilities(*m),
      .description = m->description,
      .author = m->author,
      .installed_at = existing && existing->installed_at ? *existing->installed_at : now,
      .updated_at = now,
      .marketplace = std::move(origin),
      .auto_update = options.auto_update || (existing && existing->auto_update.value_or(false)),
      .ui = m->ui,
      .fs = m->fs,
      .settings = permissions::derive_settings(*m),
      .i18n = m->i18n,
  };
  auto stored = upsert_summary(std::move(summary));
  if (!stored) return fail(std::move(stored.error()));
  return model::InstallResult{
      .plugin = std::move(*stored), .upgraded = upgraded, .permission_diff = std::move(diff)};
}

Result<model::PluginSummary> PluginManager::load_dev(const fs::path& folder) {
  auto m = read_manifest(folder);
  if (!m) return fail(std::move(m.error()));
  if (is_embedded_surface(m->id)) {
    return fail("PLUGIN_INVALID",
                "this surface is part of the application and cannot be loaded as a plugin");
  }
  const std::string now = db::now_rfc3339_offset();
  return upsert_summary(model::PluginSummary{
      .id = m->id,
      .name = m->name,
      .version = m->version,
      .enabled = true,
      .scope = {},
      .source = "dev",
      .bundled = false,
      .status = "ready",
      .permissions = m->permissions,
      .path = path_text(folder),
      .capabilities = permissions::derive_capabilities(*m),
      .description = m->description,
      .author = m->author,
      .installed_at = now,
      .updated_at = now,
      .auto_update = false,
      .ui = m->ui,
      .fs = m->fs,
      .settings = permissions::derive_settings(*m),
      .i18n = m->i18n,
  });
}

Result<bool> PluginManager::uninstall(std::string_view id) {
  if (is_embedded_surface(id)) {
    return fail("PLUGIN_INVALID",
                "this surface is part of the application and cannot be uninstalled");
  }
  const std::optional<model::PluginSummary> remembered = get(id);
  if (builtin_ids_.contains(std::string(id))) {
    return fail("PLUGIN_INVALID", "a bundled plugin cannot be uninstalled; disable it instead");
  }
  const size_t removed = std::erase_if(plugins_, [&](const auto& e) { return e.id == id; });
  TRY(save());

  // The folders are named by the sanitised id: only a plain name stays inside its parent
  // folder ("" or ".." would name the parent itself, and with it every plug-in).
  const std::string sid = permissions::sanitize_id(id);
  if (remembered && is_plain_component(sid)) {
    if (remembered->source != "dev") (void)platform::remove_tree(installed_dir(id));
    (void)platform::remove_tree(data_dir_for(id));
    (void)platform::remove_file(plugins_dir() / "logs" / (sid + ".log"));
  }
  return removed > 0;
}

}  // namespace plugins::registry

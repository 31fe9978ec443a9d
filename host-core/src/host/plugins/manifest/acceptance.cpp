#include "plugins/manifest/acceptance.h"

#include <sys/stat.h>

#include <string>

#include "platform/file.h"
#include "plugins/install/safe_join.h"
#include "plugins/manifest/permissions.h"
#include "plugins/manifest/renderer.h"
#include "plugins/manifest/validation.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace plugins::manifest {

namespace {

// A path holding a NUL byte names nothing on disk (the system would cut it at the NUL).
bool present(const std::filesystem::path& path) {
  if (!platform::check_path(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// safe_join's error, or whether the joined path exists.
Result<bool> package_path_exists(const std::filesystem::path& root, std::string_view path) {
  auto joined = install::safe_join(root, path);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return present(*joined);
}

}  // namespace

Result<PluginManifest> accept_manifest(const std::filesystem::path& package_root) {
  const std::filesystem::path file = package_root / "manifest.json";
  if (!present(file)) return fail("PLUGIN_INVALID", "manifest.json missing");

  auto content = platform::read_file(file);
  if (content) {
    if (auto utf8 = text::check_utf8(*content); !utf8) {
      content = std::unexpected(std::move(utf8.error()));
    }
  }
  if (!content) return fail(std::move(content.error()).context("read manifest " + file.string()));

  auto manifest = parse_manifest(*content);
  if (!manifest) return fail("PLUGIN_INVALID", manifest.error().message);

  if (text::is_blank(manifest->id) || text::is_blank(manifest->main)) {
    return fail("PLUGIN_INVALID", "id/main required");
  }
  if (const std::string folder = permissions::sanitize_id(manifest->id);
      folder == "." || folder == "..") {
    return fail("PLUGIN_INVALID", "invalid plugin id");
  }
  if (text::is_blank(manifest->name) || text::is_blank(manifest->version)) {
    return fail("PLUGIN_INVALID", "name/version required");
  }

  auto main_exists = package_path_exists(package_root, manifest->main);
  if (!main_exists) return std::unexpected(std::move(main_exists.error()));
  if (!*main_exists) return fail("PLUGIN_LOAD_FAILED", "main entry missing");

  if (manifest->ui && manifest->ui->panel) {
    auto panel_exists = package_path_exists(package_root, *manifest->ui->panel);
    if (!panel_exists) return std::unexpected(std::move(panel_exists.error()));
    if (!*panel_exists) return fail("PLUGIN_INVALID", "ui.panel missing");
  }

  if (auto s = validation::validate_contributions(package_root, *manifest); !s) {
    return std::unexpected(std::move(s.error()));
  }
  if (auto s = renderer::validate_renderer(package_root, *manifest); !s) {
    return std::unexpected(std::move(s.error()));
  }
  return manifest;
}

}  // namespace plugins::manifest

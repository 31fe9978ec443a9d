#include "plugins/manifest/renderer.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "plugins/install/safe_join.h"
#include "text/whitespace.h"

namespace plugins::renderer {

namespace {

constexpr size_t kMaxActions = 16;
constexpr size_t kMaxCallMethods = 32;

std::unexpected<Error> invalid(std::string description) {
  return fail("PLUGIN_INVALID", description);
}

Status check_list(const std::vector<std::string>& entries, const char* key, size_t max) {
  // Blank entries are reported before the count, so a long list with a blank names the blank.
  if (!std::ranges::all_of(entries, [](const std::string& e) { return !text::is_blank(e); })) {
    return invalid(std::string("manifest.") + key + " entries must be non-empty strings");
  }
  if (entries.size() > max) {
    return invalid(std::string("manifest.") + key + " allows at most " + std::to_string(max) +
                   " entries");
  }
  return {};
}

bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

Status validate_renderer(const std::filesystem::path& package_root,
                         const manifest::PluginManifest& manifest) {
  if (manifest.renderer_actions.empty() && manifest.renderer_call_methods.empty() &&
      !manifest.renderer) {
    return {};
  }
  if (std::ranges::find(manifest.permissions, "renderer.extension") == manifest.permissions.end()) {
    return invalid("renderer modules require the renderer.extension permission");
  }
  if (auto s = check_list(manifest.renderer_actions, "rendererActions", kMaxActions); !s) return s;
  if (auto s = check_list(manifest.renderer_call_methods, "rendererCallMethods", kMaxCallMethods);
      !s) {
    return s;
  }
  if (!manifest.renderer) return invalid("renderer whitelists require manifest.renderer");
  const std::string& entry = *manifest.renderer;
  if (text::is_blank(entry)) return invalid("manifest.renderer must be a non-empty string");
  if (!entry.ends_with(".js") && !entry.ends_with(".mjs")) {
    return invalid("manifest.renderer must be a .js or .mjs module");
  }
  auto joined = install::safe_join(package_root, entry);
  if (!joined) return std::unexpected(std::move(joined.error()));

  std::error_code ec;
  const std::filesystem::path root = std::filesystem::canonical(package_root, ec);
  if (ec) return invalid("plugin package root cannot be resolved");
  const std::filesystem::path resolved = std::filesystem::canonical(*joined, ec);
  if (ec) return invalid("renderer entry missing: " + entry);
  if (!inside(resolved, root)) {
    return invalid("renderer entry " + entry + " resolves outside the plugin package");
  }
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return invalid("renderer entry missing: " + entry);
  }
  return {};
}

}  // namespace plugins::renderer

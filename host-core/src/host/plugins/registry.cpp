#include "plugins/registry.h"

#include <spdlog/spdlog.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "capabilities/directories.h"
#include "platform/dir.h"
#include "platform/file.h"
#include "plugins/install/folders.h"
#include "plugins/manifest/acceptance.h"
#include "plugins/manifest/permissions.h"
#include "plugins/versions.h"
#include "text/utf8.h"
#include "text/whitespace.h"
#include "timestamps.h"

namespace plugins::registry {

namespace {

bool is_folder(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string path_text(const std::filesystem::path& path) {
  return text::to_utf8_lossy(path.native());
}

// The summary of a built-in plug-in, keeping what the user chose for an earlier entry.
model::PluginSummary builtin_summary(const manifest::PluginManifest& m,
                                     const std::filesystem::path& folder,
                                     const model::PluginSummary* existing) {
  const bool enabled =
      existing ? existing->enabled : m.enabled_by_default.value_or(true);
  const std::string now = db::now_rfc3339_offset();
  return model::PluginSummary{
      .id = m.id,
      .name = m.name,
      .version = m.version,
      .enabled = enabled,
      .scope = existing ? existing->scope : activation::ActivationScope{},
      .source = "builtin",
      .bundled = true,
      .status = enabled ? "ready" : "disabled",
      .permissions = m.permissions,
      .path = path_text(folder),
      .capabilities = permissions::derive_capabilities(m),
      .description = m.description,
      .author = m.author,
      .installed_at = existing && existing->installed_at ? *existing->installed_at : now,
      .updated_at = now,
      .ui = m.ui,
      .fs = m.fs,
      .settings = permissions::derive_settings(m),
      .i18n = m.i18n,
  };
}

}  // namespace

bool is_embedded_surface(std::string_view id) {
  return id == kBrowserSurface || id == kFileManagerSurface;
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

PluginManager::PluginManager(std::filesystem::path data_root, marketplace::MarketChannel channel,
                             std::optional<std::string> custom_url)
    : data_root_(std::move(data_root)), channel_(channel), custom_url_(std::move(custom_url)) {}

PluginManager PluginManager::open(std::filesystem::path data_root,
                                  marketplace::MarketChannel channel,
                                  std::optional<std::string> custom_url, MarketSetup market) {
  std::optional<std::string> builtin_dir;
  if (const char* value = std::getenv(kBuiltinDirVariable)) builtin_dir = value;
  return open_with_builtin_dir(std::move(data_root), channel, std::move(custom_url),
                               std::move(builtin_dir), std::move(market));
}

PluginManager PluginManager::open_with_builtin_dir(std::filesystem::path data_root,
                                                   marketplace::MarketChannel channel,
                                                   std::optional<std::string> custom_url,
                                                   std::optional<std::string> builtin_dir,
                                                   MarketSetup market) {
  PluginManager manager(std::move(data_root), channel, std::move(custom_url));
  manager.market_ = std::move(market);
  manager.start_up(std::move(builtin_dir));
  return manager;
}

void PluginManager::start_up(std::optional<std::string> builtin_dir) {
  const std::filesystem::path dir = plugins_dir();
  for (const char* sub : {"installed", "disabled", "data", "logs", "cache/download",
                          "cache/backup", "market"}) {
    if (!install::make_private_dirs(dir / sub)) break;
  }
  seed_catalog_cache();

  load_registry();
  retire_embedded_surfaces();

  // The registry file does not keep setting definitions and display texts: take them from the
  // installed manifests, read as they are.
  for (model::PluginSummary& entry : plugins_) {
    if (!entry.path) continue;
    auto text = platform::read_file(std::filesystem::path(*entry.path) / "manifest.json");
    if (!text) continue;
    auto m = manifest::parse_manifest(*text);
    if (!m) continue;
    entry.settings = permissions::derive_settings(*m);
    entry.i18n = m->i18n;
  }

  std::vector<model::PluginSummary> builtins;
  bool every_one_read = true;
  if (builtin_dir) {
    const std::string_view trimmed = text::trim(*builtin_dir);
    const std::filesystem::path folder{std::string(trimmed)};
    if (!trimmed.empty() && is_folder(folder)) {
      auto found = sync_builtin(folder, every_one_read);
      if (found) {
        builtins = std::move(*found);
      } else {
        every_one_read = false;
      }
    }
  }

  builtin_ids_.clear();
  for (const auto& b : builtins) builtin_ids_.insert(b.id);
  if (every_one_read) {
    drop_missing_builtin(builtins);
  } else {
    // A built-in folder or manifest that is there but could not be read says nothing about
    // which plug-ins it holds: the registered ones stay as they are, the user's choices with them.
    spdlog::warn("built-in plug-ins not all readable; their registry entries are kept as they are");
    for (const auto& entry : plugins_) {
      if (entry.source == "builtin") builtin_ids_.insert(entry.id);
    }
  }

  for (model::PluginSummary& builtin : builtins) {
    const auto installed = std::find_if(plugins_.begin(), plugins_.end(), [&](const auto& e) {
      return e.id == builtin.id && e.source != "builtin";
    });
    model::PluginSummary result;
    if (installed != plugins_.end() &&
        marketplace::compare_plugin_versions(installed->version, builtin.version) !=
            std::strong_ordering::less) {
      result = *installed;
      result.bundled = true;
    } else {
      result = std::move(builtin);
    }
    std::erase_if(plugins_, [&](const auto& e) { return e.id == result.id; });
    plugins_.push_back(std::move(result));
  }
  for (auto& entry : plugins_) entry.bundled = builtin_ids_.contains(entry.id);
  retire_embedded_surfaces();
  (void)save();
}

void PluginManager::load_registry() {
  const std::filesystem::path file = plugins_dir() / "registry.json";
  auto text = platform::read_file_if_exists(file);
  if (!text) {
    // Nothing is known about the content: a passing fault (too many open files, say) must not
    // cost the list, so the file stays for the next start to read, and nothing replaces it.
    save_refusal_ = "could not be read at start-up and is kept as it is: " + text.error().message;
    spdlog::warn(
        "plug-in registry cannot be read; it is left as it is, the registry is empty until a "
        "start reads it and no change is saved meanwhile path={} reason={}",
        file.string(), text.error().message);
    return;
  }
  if (!*text) return;
  auto document = model::read_registry_document(**text);
  if (document) {
    plugins_ = std::move(*document);
    return;
  }
  const std::string cause = std::move(document.error().message);
  // The list starts empty, and the damaged file is kept for a person to repair: the save at the
  // end of start-up would otherwise replace the only record of what was installed.
  auto aside = platform::set_aside(file, "unreadable");
  if (!aside) {
    save_refusal_ = "cannot be read and is kept as it is: " + cause;
    spdlog::warn(
        "plug-in registry cannot be read and cannot be moved aside; it is left as it is and no "
        "change is saved path={} reason={} move={}",
        file.string(), cause, aside.error().message);
    return;
  }
  spdlog::warn(
      "plug-in registry cannot be read; kept aside, the registry starts empty and installed "
      "plug-ins must be installed again path={} kept_as={} reason={}",
      file.string(), aside->string(), cause);
}

std::optional<std::vector<model::PluginSummary>> PluginManager::sync_builtin(
    const std::filesystem::path& folder, bool& every_one_read) const {
  auto listing = platform::list_dir(folder);
  if (!listing) return std::nullopt;
  // Sorted, so the order of the registry does not depend on the file system.
  std::vector<std::string> names;
  for (const auto& entry : listing->entries) names.push_back(entry.name);
  std::sort(names.begin(), names.end());

  std::vector<model::PluginSummary> found;
  for (const std::string& name : names) {
    const std::filesystem::path entry = folder / name;
    struct stat st;
    if (::stat((entry / "manifest.json").c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) every_one_read = false;
      continue;
    }
    auto m = read_manifest(entry);
    if (!m) {
      if (agent_capabilities::unreadable_entry(m.error())) every_one_read = false;
      continue;
    }
    if (is_embedded_surface(m->id)) continue;
    found.push_back(builtin_summary(*m, entry, find(m->id)));
  }
  return found;
}

void PluginManager::set_market_channel(marketplace::MarketChannel channel,
                                       std::optional<std::string> url) {
  channel_ = channel;
  custom_url_ = std::move(url);
}

model::PluginSummary* PluginManager::find(std::string_view id) {
  for (auto& entry : plugins_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

const model::PluginSummary* PluginManager::find(std::string_view id) const {
  for (const auto& entry : plugins_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::vector<model::PluginSummary> PluginManager::list() const {
  std::vector<model::PluginSummary> out;
  out.reserve(plugins_.size());
  for (const auto& entry : plugins_) {
    if (!is_embedded_surface(entry.id)) out.push_back(entry.localized(locale_));
  }
  return out;
}

std::optional<model::PluginSummary> PluginManager::get(std::string_view id) const {
  if (is_embedded_surface(id)) return std::nullopt;
  const model::PluginSummary* entry = find(id);
  if (!entry) return std::nullopt;
  return entry->localized(locale_);
}

std::filesystem::path PluginManager::data_dir_for(std::string_view id) const {
  return plugins_dir() / "data" / permissions::sanitize_id(id);
}

std::filesystem::path PluginManager::installed_dir(std::string_view id) const {
  return plugins_dir() / "installed" / permissions::sanitize_id(id);
}

Result<manifest::PluginManifest> PluginManager::read_manifest(const std::filesystem::path& folder) {
  return manifest::accept_manifest(folder);
}

Result<std::optional<manifest::PluginManifest>> PluginManager::manifest_for(
    std::string_view id) const {
  const model::PluginSummary* entry = find(id);
  if (!entry) return std::nullopt;
  const std::filesystem::path folder =
      entry->path ? std::filesystem::path(*entry->path) : installed_dir(id);
  if (!is_folder(folder)) return std::nullopt;
  auto m = read_manifest(folder);
  if (!m) return fail(std::move(m.error()));
  if (m->id != id) return std::nullopt;
  return std::optional<manifest::PluginManifest>(std::move(*m));
}

Result<model::PluginSummary> PluginManager::upsert_summary(model::PluginSummary summary) {
  if (is_embedded_surface(summary.id)) {
    return fail("PLUGIN_INVALID",
                "this surface is part of the application and cannot be installed as a plugin");
  }
  std::erase_if(plugins_, [&](const auto& e) { return e.id == summary.id; });
  plugins_.push_back(std::move(summary));
  const model::PluginSummary localized = plugins_.back().localized(locale_);
  TRY(save());
  return localized;
}

Status PluginManager::save() const {
  const std::filesystem::path dir = plugins_dir();
  if (save_refusal_)
    return fail_text("plug-in registry " + (dir / "registry.json").string() + " " + *save_refusal_);
  if (auto s = install::make_private_dirs(dir); !s) return s;
  // Replaced through a synced sibling file: a crash or full disk mid-save must not leave a torn
  // registry, which would read as empty at the next start and lose every registration.
  return platform::replace_file(dir / "registry.json", model::write_registry_document(plugins_),
                                platform::Durability::kDurable);
}

void PluginManager::drop_missing_builtin(const std::vector<model::PluginSummary>& builtins) {
  std::erase_if(plugins_, [&](const auto& e) {
    return e.source == "builtin" &&
           std::none_of(builtins.begin(), builtins.end(), [&](const auto& b) { return b.id == e.id; });
  });
}

void PluginManager::retire_embedded_surfaces() {
  std::erase_if(plugins_, [](const auto& e) { return is_embedded_surface(e.id); });
  builtin_ids_.erase(std::string(kBrowserSurface));
  builtin_ids_.erase(std::string(kFileManagerSurface));
}

void PluginManager::set_locale(std::string_view locale) {
  std::string_view trimmed = text::trim(locale);
  if (trimmed.empty()) return;
  if (trimmed.size() == 4 && ::strncasecmp(trimmed.data(), "auto", 4) == 0) return;
  if (trimmed == locale_) return;
  locale_ = std::string(trimmed);
}

}  // namespace plugins::registry

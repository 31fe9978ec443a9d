// The plug-in manager: the host's one registry of installed plug-ins, held by the application
// state.
//
// It owns the folder `plugins` under the data root:
//
//   plugins/registry.json      the registry file (below)
//   plugins/installed/<sid>    the installed copy of each plug-in
//   plugins/data/<sid>         each plug-in's private data folder
//   plugins/logs/<sid>.log     each plug-in's log file
//   plugins/disabled           created, not otherwise used
//   plugins/cache/download     install staging folders `stage-<uuid>` and downloads
//   plugins/cache/backup/<sid>/<version>   the previous version kept by an upgrade
//   plugins/market             the marketplace's cache files
//
// where <sid> is plugins::permissions::sanitize_id of the plug-in id. Folders are created with
// mode 0700.
//
// Registry file: one JSON array of summary objects in list order, written by the summary's
// pretty writer (plugins/model/summary.h: two-space indent, no final newline, `i18n` never
// written). It is replaced whole through a synced sibling temporary file and a rename, so a
// crash mid-save leaves the previous registry readable. A missing file is an empty registry. A
// file that cannot be read at all (permission refused, an I/O error, too many open files, ...)
// is left where it is: the registry is empty for this run, every save fails with the read's
// cause (so nothing replaces the file), and the next start reads it again. A file whose content
// does not read as such an array (torn, or edited by another writer) is never overwritten:
// start-up moves it aside as "registry.json.unreadable-<UTC time>", warns naming both files and
// starts with an empty registry (the installed folders stay, unlisted); should the move fail,
// the file stays and every save fails instead of replacing it.
//
// The embedded surfaces `tarn.browser` and `tarn.file-manager` belong to the desktop
// application: never kept in the registry, never listed, never installed, disabled, scoped or
// removed as plug-ins.
//
// Invariants after start-up and after every upsert: at most one entry per id, no embedded
// surface, `bundled` true exactly for the ids among the built-in ids.
//
// Thread safety: none of its own; reached only under the application-state lock. File work,
// catalogue and package downloads run on the caller's thread.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "plugins/manifest/manifest.h"
#include "plugins/marketplace.h"
#include "plugins/marketplace/source.h"
#include "plugins/model/catalog.h"
#include "plugins/model/download_info.h"
#include "plugins/model/views.h"
#include "plugins/model/summary.h"
#include "plugins/progress.h"
#include "plugins/resolve.h"

namespace plugins::registry {

inline constexpr std::string_view kBrowserSurface = "tarn.browser";
inline constexpr std::string_view kFileManagerSurface = "tarn.file-manager";
bool is_embedded_surface(std::string_view id);

// The environment variable naming the folder of the plug-ins shipped with the application.
inline constexpr const char* kBuiltinDirVariable = "QUOR_AGENT_BUILTIN_PLUGINS_DIR";

// How the marketplace is reached: the catalogue URLs of the channels and the hosts packages may
// come from whatever the catalogue (the setting `pluginMarketTrustedHosts`).
struct MarketSetup {
  marketplace::MarketEndpoints endpoints = marketplace::MarketEndpoints::deployed();
  std::vector<std::string> trusted_hosts{};
};

// What an install records and checks (one install).
struct InstallOptions {
  std::string source{};  // written into the summary
  std::optional<model::PluginMarketplaceMeta> marketplace{};
  std::optional<std::string> expected_sha256{};  // hex, any letter case
  std::optional<std::vector<std::string>> granted_permissions{};  // none: all requested
  bool enable = true;
  bool auto_update = false;
};

class PluginManager {
 public:
  // A manager with no file work done: empty registry, locale "en". For callers that build the
  // state without a data root of their own.
  PluginManager(std::filesystem::path data_root, marketplace::MarketChannel channel,
                std::optional<std::string> custom_url);

  // Start-up: creates the folders, fills a missing catalogue cache (a fetch from the current
  // source without force, which uses the network; when it fails, the built-in catalogue and its
  // sample packages, with no side file), loads the registry, retires the embedded surfaces,
  // refreshes settings and display texts from the installed manifests, synchronises the
  // built-in plug-ins of the folder named by QUOR_AGENT_BUILTIN_PLUGINS_DIR, and saves. Never
  // fails: every file and network problem is absorbed (a damaged registry is kept aside and
  // counts as empty; one that cannot be read counts as empty and is left for the next start; a
  // failed save is ignored until the next one).
  static PluginManager open(std::filesystem::path data_root, marketplace::MarketChannel channel,
                            std::optional<std::string> custom_url, MarketSetup market = {});
  // The same with the variable's value given (none: unset), for tests.
  static PluginManager open_with_builtin_dir(std::filesystem::path data_root,
                                             marketplace::MarketChannel channel,
                                             std::optional<std::string> custom_url,
                                             std::optional<std::string> builtin_dir,
                                             MarketSetup market = {});

  const std::filesystem::path& data_root() const { return data_root_; }
  marketplace::MarketChannel market_channel() const { return channel_; }
  const std::optional<std::string>& custom_catalog_url() const { return custom_url_; }
  void set_market_channel(marketplace::MarketChannel channel, std::optional<std::string> url);
  const std::set<std::string>& builtin_ids() const { return builtin_ids_; }
  void set_market_setup(MarketSetup market) { market_ = std::move(market); }
  void set_trusted_hosts(std::vector<std::string> hosts) { market_.trusted_hosts = std::move(hosts); }
  const MarketSetup& market_setup() const { return market_; }

  // ---- Reading ----

  // Every entry, in registry order, localised with the manager's locale.
  std::vector<model::PluginSummary> list() const;
  // The first entry with exactly `id`, localised; none for an embedded surface or no entry.
  std::optional<model::PluginSummary> get(std::string_view id) const;
  // The entries as stored (not localised).
  const std::vector<model::PluginSummary>& entries() const { return plugins_; }

  // plugins/data/<sid> and plugins/installed/<sid>; nothing touches the disk.
  std::filesystem::path data_dir_for(std::string_view id) const;
  std::filesystem::path installed_dir(std::string_view id) const;

  // The checked manifest of a plug-in folder (plugins/manifest/acceptance.h).
  static Result<manifest::PluginManifest> read_manifest(const std::filesystem::path& folder);
  // The manifest of the installed plug-in `id` (its entry's `path`, else installed_dir). None
  // when there is no entry, the folder is not a folder, or the manifest names another id;
  // read_manifest's error is returned.
  Result<std::optional<manifest::PluginManifest>> manifest_for(std::string_view id) const;

  // ---- Changing ----

  // Replaces every entry with the summary's id by the summary, appended at the end, and saves.
  // An embedded surface fails with "PLUGIN_INVALID: this surface is part of the application and
  // cannot be installed as a plugin". A failed save returns its error; the entry stays in memory.
  Result<model::PluginSummary> upsert_summary(model::PluginSummary summary);
  // Writes the registry file (creating `plugins` first). Errors are plain file-system texts, or
  // the refusal to replace a registry left in place unread: "plug-in registry <path> could not
  // be read at start-up and is kept as it is: <cause>", or "... cannot be read and is kept as it
  // is: <cause>" for a damaged one that could not be moved aside.
  Status save() const;
  // Removes every "builtin" entry whose id is not among `builtins`' ids.
  void drop_missing_builtin(const std::vector<model::PluginSummary>& builtins);
  // Removes the embedded surfaces from the entries and the built-in ids.
  void retire_embedded_surfaces();

  // Installs or upgrades from a folder or a package file (plugins/local_install.cpp).
  Result<model::InstallResult> install_from_path(const std::filesystem::path& path,
                                                 const InstallOptions& options);
  // Registers a folder in place as a development plug-in.
  Result<model::PluginSummary> load_dev(const std::filesystem::path& folder);
  // Removes the entry with its installed copy, data folder and log; true when an entry went.
  Result<bool> uninstall(std::string_view id);

  // ---- State changes of one entry (plugins/state_changes.cpp) ----
  // Each changes the first entry with `id` in place, sets its `updatedAt`, saves and returns
  // its localised copy; none (nothing saved) when no entry has the id. A failed save returns its
  // error; the change stays in memory.

  // `status` follows: "ready" when enabled, else "disabled". Embedded surfaces are refused.
  Result<std::optional<model::PluginSummary>> set_enabled(std::string_view id, bool enabled);
  // The scope is stored normalised. Embedded surfaces are refused.
  Result<std::optional<model::PluginSummary>> set_scope(std::string_view id,
                                                        const activation::ActivationScope& scope);
  Result<std::optional<model::PluginSummary>> set_auto_update(std::string_view id, bool enabled);
  // Appends each not-yet-held permission once, in the given order.
  Result<std::optional<model::PluginSummary>> grant_permissions(
      std::string_view id, const std::vector<std::string>& permissions);
  // Removes every held permission equal to one of the given ones; the rest keep their order.
  Result<std::optional<model::PluginSummary>> revoke_permissions(
      std::string_view id, const std::vector<std::string>& permissions);

  // The trimmed text becomes the locale unless it is empty, "auto" in any letter case, or the
  // current locale. Held in memory only; "en" at every start.
  void set_locale(std::string_view locale);
  const std::string& locale() const { return locale_; }

  // ---- Marketplace catalogue and cache (plugins/market_cache.cpp) ----
  //
  // The cache is `plugins/market/catalog.json` (the last accepted catalogue, version URLs made
  // absolute) and `plugins/market/cache-meta.json` ({fetchedAt, pluginCount, providerId,
  // sourceUrl}, two-space indented), both replaced whole through a temporary file, catalogue first.
  // A catalogue without a readable side file, or whose side file names no source, matches every
  // source.

  // The override of QUOR_AGENT_PLUGIN_MARKET_URL, else the channel's catalogue URL.
  std::string market_source_url() const;
  // True unless the side file under `data_root` reads and names another source.
  static bool cached_catalog_matches_source(const std::filesystem::path& data_root,
                                            std::string_view source_url);
  // Unless forced, a matching cache fetched at most 299 whole seconds ago (or in the future) is
  // returned as it is; otherwise the source is fetched, checked, made absolute, stored and
  // returned. Errors: "PLUGIN_NETWORK: failed to fetch marketplace catalog: <cause>",
  // "PLUGIN_MARKET_INVALID: catalog is not utf8", "PLUGIN_MARKET_INVALID: <parse error>",
  // "PLUGIN_MARKET_INVALID: remote catalog has no plugins", file errors.
  Result<model::MarketCatalogFile> refresh_catalog_from_remote(bool force);
  // The matching, readable, non-empty cache; else the built-in catalogue with its sample
  // packages written (an error only when one cannot be written). Never uses the network.
  Result<model::MarketCatalogFile> load_cached_catalog() const;
  // Writes every missing sample package that a file:// version URL of `entries` names.
  Status materialize_local_package_urls(std::vector<model::MarketCatalogEntry>& entries) const;
  // The answer of market.refresh: {homepage, name, pluginCount, providerId, sourceUrl, updatedAt}.
  Result<json::Value> refresh_market(bool force);
  // The wall clock used for cache freshness and `fetchedAt` (milliseconds); tests replace it.
  void set_clock(std::function<int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  // ---- Marketplace search and detail (plugins/market_search.cpp) ----

  // The catalogue's entries (application surfaces left out) whose categories hold `category`
  // (A-Z in any case) and whose texts hold the lower-cased `query`, as list items.
  Result<std::vector<model::MarketPluginSummary>> market_search(
      std::optional<std::string> query, std::optional<std::string> category) const;
  // "PLUGIN_NOT_FOUND: <id>" for an application surface or an id not in the catalogue.
  Result<model::MarketPluginDetail> market_get(std::string_view id) const;
  model::MarketPluginSummary to_market_summary(const model::MarketCatalogEntry& entry) const;
  // "verified" (only for a built-in catalogue source), "community" or "unknown".
  std::string resolve_trust(const model::MarketCatalogEntry& entry) const;
  // Whether the host may read a package from a local path or file:// URL while the current
  // catalogue is in use: when the catalogue source is itself a file:// URL, or when the path,
  // resolved, lies inside plugins/market/packages.
  bool local_package_allowed(std::string_view url_or_path) const;

  // ---- Marketplace install (plugins/market_install.cpp) ----

  // Installs or upgrades `id` from the catalogue (version: the one named, else the newest
  // live one), through the plug-in centre's mirrors on the official channel, else from the
  // catalogue URL; reports every phase to `observer`.
  Result<model::InstallResult> install_from_market_observed(
      std::string_view id, std::optional<std::string> version, bool enable, bool auto_update,
      std::optional<std::vector<std::string>> granted_permissions,
      progress::InstallObserver& observer);
  // Fetches, measures and verifies a package and stores it as
  // plugins/cache/download/<id>-<version>.tarnplug (both through the sanitised-id rule).
  Result<std::filesystem::path> download_market_package(const model::MarketDownloadInfo& info,
                                                        std::string_view url,
                                                        std::string_view expected_sha256,
                                                        uint64_t announced_size,
                                                        progress::DownloadReport& report);
  // How the plug-in centre's retry waits (tests replace it).
  void set_resolve_sleep(resolve::RetrySleep sleep) { resolve_sleep_ = std::move(sleep); }

  // ---- Updates (plugins/market_updates.cpp) ----

  // Marks every installed plug-in with its available update and withdrawal notice and saves.
  Result<std::vector<model::PluginUpdateInfo>> check_updates(bool refresh_remote);
  // Installs the available updates (only automatic ones without new permissions when
  // `only_auto`); the first error stops.
  Result<std::vector<model::InstallResult>> apply_updates(bool only_auto);

  // ---- The running marketplace install ----

  // With a token: arms it in the process-wide slot (plugins/progress.h) and keeps it as the
  // running install's token. Without one: empties the slot and forgets the token.
  void set_install_cancel(std::optional<progress::CancelToken> token);
  const std::optional<progress::CancelToken>& install_cancel() const { return install_cancel_; }

 private:
  std::filesystem::path plugins_dir() const { return data_root_ / "plugins"; }
  model::PluginSummary* find(std::string_view id);
  const model::PluginSummary* find(std::string_view id) const;
  void start_up(std::optional<std::string> builtin_dir);
  // Start-up: reads registry.json into the list, keeps a damaged one aside, or leaves one that
  // cannot be read where it is (refusing saves).
  void load_registry();
  // Start-up: fetches a catalogue when there is none, else writes the built-in one.
  void seed_catalog_cache();
  int64_t now_ms() const;
  Result<std::filesystem::path> fetch_market_package(const model::MarketDownloadInfo& info,
                                                     progress::DownloadReport& report,
                                                     std::vector<progress::TriedMirror>& tried,
                                                     std::string& digest);
  Result<std::filesystem::path> download_market_package_via_resolve(
      const model::MarketDownloadInfo& info, progress::DownloadReport& report,
      std::vector<progress::TriedMirror>& tried, std::string& digest);
  // Reads the built-in folder; none when it cannot be listed. `every_one_read` turns false when
  // an entry's manifest is there but cannot be read (permission refused, an I/O error): that
  // entry may be any built-in plug-in, so none of the registered ones may be taken for gone.
  std::optional<std::vector<model::PluginSummary>> sync_builtin(
      const std::filesystem::path& folder, bool& every_one_read) const;
  // Finds, changes (through `change`), stamps and saves one entry.
  template <class Change>
  Result<std::optional<model::PluginSummary>> change_entry(std::string_view id, Change change);

  std::filesystem::path data_root_;
  marketplace::MarketChannel channel_;
  std::optional<std::string> custom_url_;
  std::string locale_{"en"};
  std::vector<model::PluginSummary> plugins_;
  std::set<std::string> builtin_ids_;
  std::optional<progress::CancelToken> install_cancel_;
  MarketSetup market_;
  std::function<int64_t()> now_ms_;
  resolve::RetrySleep resolve_sleep_;
  // Set while registry.json is left in place unread: why every save is refused.
  std::optional<std::string> save_refusal_;
};

// True when `name` is usable as one plain path component: not empty, not "." or "..", and
// holding no '/', '\', ':' or NUL.
bool is_plain_component(std::string_view name);

}  // namespace plugins::registry

// Installing a plug-in from the marketplace catalogue.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "platform/file.h"
#include "plugins/device.h"
#include "plugins/install/download.h"
#include "plugins/install/folders.h"
#include "plugins/install/zip_extract.h"
#include "plugins/manifest/permissions.h"
#include "plugins/manifest/url_checks.h"
#include "plugins/registry.h"
#include "plugins/resolve.h"
#include "plugins/versions.h"
#include "text/case.h"
#include "text/sha256.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace plugins::registry {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii_trimmed(std::string_view text) {
  std::string out(text::trim(text));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Removes the stored package on every way out of the local install.
class PackageFile {
 public:
  explicit PackageFile(fs::path path) : path_(std::move(path)) {}
  ~PackageFile() { (void)platform::remove_file(path_); }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

 private:
  fs::path path_;
};

Error untrusted_local() {
  return err("PLUGIN_MARKET_UNTRUSTED_HOST", "local package path is not allowed");
}

}  // namespace

Result<fs::path> PluginManager::download_market_package(const model::MarketDownloadInfo& info,
                                                        std::string_view url,
                                                        std::string_view expected_sha256,
                                                        uint64_t announced_size,
                                                        progress::DownloadReport& report) {
  if (report.cancelled()) return fail(progress::cancelled_error());
  const fs::path target = plugins_dir() / "cache" / "download" /
                          (permissions::sanitize_id(info.id) + "-" +
                           permissions::sanitize_id(info.version) + ".tarnplug");
  if (auto made = install::make_private_dirs(target.parent_path()); !made)
    return fail(std::move(made.error()));

  std::string bytes;
  if (url.starts_with("http://") || url.starts_with("https://")) {
    const std::string source = market_source_url();
    if (auto allowed = validation::package_host_allowed(url, source, market_.trusted_hosts);
        !allowed)
      return fail(std::move(allowed.error()));
    install::DownloadRequest request{.url = std::string(url),
                                     .source_url = source,
                                     .announced_size = announced_size,
                                     .trusted_hosts = market_.trusted_hosts};
    auto downloaded = install::download_url_observed(request, report);
    if (!downloaded) return fail(std::move(downloaded.error()));
    bytes = std::move(*downloaded);
  } else {
    // A remote catalogue must not choose which local file the host reads and installs.
    if (!local_package_allowed(url)) return fail(untrusted_local());
    const bool file_url = url.starts_with("file://");
    const std::string path(file_url ? url.substr(7) : url);
    auto read = platform::read_file(path);
    if (!read) {
      return fail(std::move(read.error())
                      .context("read market package " + (file_url ? path : std::string(url))));
    }
    bytes = std::move(*read);
    const uint64_t length = bytes.size();
    report.bytes(length, std::max(length, announced_size));
  }
  if (report.cancelled()) return fail(progress::cancelled_error());
  report.phase(progress::InstallPhase::Verify);
  if (bytes.size() > install::kMaxPackageBytes)
    return fail(install::package_too_large());
  if (announced_size != 0 && announced_size != bytes.size()) {
    return fail("PLUGIN_INTEGRITY", "package is " + std::to_string(bytes.size()) + " bytes, " +
                                        std::to_string(announced_size) + " were announced");
  }
  if (!text::equals_ignore_ascii_case(text::sha256_hex(bytes), expected_sha256))
    return fail("PLUGIN_INTEGRITY", "checksum mismatch");
  auto file = platform::WritableFile::open(target, {.permissions = 0600});
  if (!file) return fail(std::move(file.error()));
  TRY(file->append(bytes));
  TRY(file->close());
  return target;
}

Result<fs::path> PluginManager::download_market_package_via_resolve(
    const model::MarketDownloadInfo& info, progress::DownloadReport& report,
    std::vector<progress::TriedMirror>& tried, std::string& digest) {
  report.phase(progress::InstallPhase::Resolve);
  const std::string catalog_url = market_source_url();
  const std::string& device = device::device_id(data_root_);
  auto answer = resolve::request(catalog_url, device, info.id, info.version, resolve_sleep_);
  if (!answer) return fail(std::move(answer.error()));
  const std::string center_digest = lower_ascii_trimmed(answer->sha256);
  const uint32_t attempts = static_cast<uint32_t>(answer->downloads.size());
  std::optional<Error> last_error;
  for (uint32_t i = 0; i < attempts; ++i) {
    const resolve::ResolvedMirror& mirror = answer->downloads[i];
    if (report.cancelled()) return fail(progress::cancelled_error());
    const std::string url(text::trim(mirror.url));
    if (url.empty()) continue;
    if (auto allowed = validation::package_host_allowed(url, catalog_url, market_.trusted_hosts);
        !allowed) {
      spdlog::warn("this mirror is not an allowed package host source={} url={} error={}",
                   mirror.source, url, allowed.error().message);
      tried.push_back({mirror.source, url, allowed.error().message});
      last_error = std::move(allowed.error());
      continue;
    }
    report.set_source(mirror.source);
    report.set_attempt(i + 1, attempts);
    auto path = download_market_package(info, url, center_digest, answer->size_bytes, report);
    if (path) {
      digest = center_digest;
      return path;
    }
    spdlog::warn("this mirror did not serve the package source={} url={} error={}", mirror.source,
                 url, path.error().message);
    if (progress::is_cancelled(path.error())) return fail(std::move(path.error()));
    tried.push_back({mirror.source, url, path.error().message});
    last_error = std::move(path.error());
  }
  if (last_error) return fail(std::move(*last_error));
  return fail("PLUGIN_MARKET_NO_SOURCE", "the plugin center listed no usable mirror");
}

Result<fs::path> PluginManager::fetch_market_package(const model::MarketDownloadInfo& info,
                                                     progress::DownloadReport& report,
                                                     std::vector<progress::TriedMirror>& tried,
                                                     std::string& digest) {
  if (channel_ == marketplace::MarketChannel::Official &&
      !marketplace::market_source_env_override()) {
    auto path = download_market_package_via_resolve(info, report, tried, digest);
    if (path) return path;
    if (!resolve::is_recoverable(path.error()) || progress::is_cancelled(path.error())) {
      report.failed(tried, path.error());
      return path;
    }
    spdlog::warn("the plugin center did not answer; using the catalog url plugin={} version={} error={}",
                 info.id, info.version, path.error().message);
  }
  report.set_source(std::nullopt);
  report.set_attempt(0, 0);
  auto path = download_market_package(info, info.url, info.shasum, info.size_bytes, report);
  if (!path) {
    report.failed(tried, path.error());
    return path;
  }
  digest = info.shasum;
  return path;
}

Result<model::InstallResult> PluginManager::install_from_market_observed(
    std::string_view id, std::optional<std::string> version, bool enable, bool auto_update,
    std::optional<std::vector<std::string>> granted_permissions,
    progress::InstallObserver& observer) {
  if (is_embedded_surface(id)) {
    return fail("PLUGIN_INVALID",
                "this surface is part of the application and cannot be installed as a "
                "plugin");
  }
  auto catalog = refresh_catalog_from_remote(true);
  if (!catalog) catalog = load_cached_catalog();
  if (!catalog) return fail(std::move(catalog.error()));

  auto entry = std::find_if(catalog->plugins.begin(), catalog->plugins.end(),
                            [&](const auto& e) { return e.id == id; });
  if (entry == catalog->plugins.end())
    return fail(err_coded("PLUGIN_NOT_FOUND", "PLUGIN_NOT_FOUND: " + std::string(id)));

  const model::MarketVersion* chosen = nullptr;
  if (version) {
    for (const auto& v : entry->versions) {
      if (v.version == *version) {
        chosen = &v;
        break;
      }
    }
  } else {
    for (const auto& v : entry->versions) {
      if (v.yanked) continue;
      if (chosen == nullptr ||
          marketplace::compare_plugin_versions(chosen->version, v.version) !=
              std::strong_ordering::greater)
        chosen = &v;
    }
  }
  if (chosen == nullptr) return fail("PLUGIN_NOT_FOUND", "version missing");
  if (chosen->yanked) {
    std::string reason = "withdrawn by the publisher";
    if (chosen->yanked_reason && !text::is_blank(*chosen->yanked_reason))
      reason = std::string(text::trim(*chosen->yanked_reason));
    return fail("PLUGIN_MARKET_YANKED", "version " + chosen->version + " was withdrawn: " + reason);
  }
  if (text::is_blank(chosen->shasum) || text::is_blank(chosen->url)) {
    return fail("PLUGIN_MARKET_INVALID",
                "version " + chosen->version + " is missing package download metadata");
  }
  if (!marketplace::host_supports_version(*chosen)) {
    return fail("PLUGIN_HOST_TOO_OLD", "version " + chosen->version + " requires velt " +
                                           chosen->min_quor_agent.value_or("") +
                                           " or newer, this host is " +
                                           std::string(marketplace::kHostVersion));
  }

  const model::MarketDownloadInfo info{
      .id = std::string(id),
      .version = chosen->version,
      .url = chosen->url,
      .shasum = chosen->shasum,
      .size_bytes = chosen->size_bytes,
      .publisher_id = entry->publisher_id,
      .trust = resolve_trust(*entry),
      .provenance = chosen->provenance,
      .published_at = chosen->published_at,
      .permissions = chosen->permissions,
      .changelog = chosen->changelog,
      .signature = chosen->signature,
      .signature_alg = chosen->signature_alg,
  };
  progress::DownloadReport report(observer, info.id, info.version);
  std::vector<progress::TriedMirror> tried;
  std::string digest;
  auto package = fetch_market_package(info, report, tried, digest);
  if (!package) return fail(std::move(package.error()));

  model::PluginMarketplaceMeta origin{
      .provider_id = marketplace::to_string(channel_),
      .shasum = digest,
      .publisher_id = info.publisher_id.value_or("velt"),
      .trust = info.trust,
      .provenance = info.provenance,
  };
  if (observer.cancelled()) {
    // The package stays where it is: the next download of this version replaces it.
    report.failed({}, progress::cancelled_error());
    return fail(progress::cancelled_error());
  }
  report.phase(progress::InstallPhase::Install);
  InstallOptions options{.source = "marketplace",
                         .marketplace = std::move(origin),
                         .expected_sha256 = digest,
                         .granted_permissions = std::move(granted_permissions),
                         .enable = enable,
                         .auto_update = auto_update};
  Result<model::InstallResult> installed = [&] {
    PackageFile remove_after(*package);
    return install_from_path(*package, options);
  }();
  if (!installed) return installed;
  report.phase(progress::InstallPhase::Enable);
  return installed;
}

}  // namespace plugins::registry

#include "plugins/install/download.h"

#include <algorithm>

#include "platform/file.h"
#include "plugins/install/curl_child.h"
#include "plugins/install/plain_http.h"
#include "plugins/install/scratch.h"
#include "plugins/install/zip_extract.h"
#include "plugins/manifest/url_checks.h"
#include "common/network_proxy.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace plugins::install {

namespace {

Error unsupported(std::string_view url) {
  return err("PLUGIN_NETWORK", "unsupported marketplace url: " + std::string(url));
}

Result<std::string> finish_local(Result<std::string> bytes, const DownloadRequest& request,
                                 progress::DownloadReport& report) {
  if (!bytes) return bytes;
  const uint64_t length = bytes->size();
  report.bytes(length, std::max(length, request.announced_size));
  return bytes;
}

std::vector<std::string> curl_arguments(const DownloadRequest& request,
                                        const std::filesystem::path& scratch,
                                        const std::string& proxy_config) {
  std::vector<std::string> args = {
      "--silent",       "--show-error",    "--location",       "--fail",
      "--max-time",     "30",              "--max-redirs",     "5",
      "--max-filesize", "52428800",        "--user-agent",     "velt-host-core",
  };
  const size_t proxy_at = args.size();
  const bool https_only = request.source_url && request.url.starts_with("https://");
  const char* protocols = https_only ? "=https" : "=http,https";
  args.insert(args.end(), {"--proto", protocols, "--proto-redir", protocols});
  args.insert(args.end(), {"--output", text::to_utf8_lossy(scratch.native()), "--write-out",
                           "%{url_effective}", "--", request.url});
  return curl_args_with_proxy(std::move(args), proxy_at, proxy_config);
}

}  // namespace

Result<std::string> download_url(std::string_view url) {
  progress::NoProgress silent;
  progress::DownloadReport report(silent, "", "");
  DownloadRequest request;
  request.url = std::string(url);
  return download_url_observed(request, report);
}

Result<std::string> download_url_observed(const DownloadRequest& request,
                                          progress::DownloadReport& report) {
  const std::string& url = request.url;
  if (url.starts_with("file://")) {
    const std::string path = url.substr(7);
    return finish_local(with_context(platform::read_file(path), "read local url " + path),
                        request, report);
  }
  if (report.cancelled()) return fail(progress::cancelled_error());

  const bool is_https = url.starts_with("https://");
  const bool is_http = url.starts_with("http://");

  auto scratch = create_scratch_file();
  if (!scratch) return fail(std::move(scratch.error()));

  const std::string proxy_config = network_proxy::curl_proxy_config();
  const std::vector<std::string> args = curl_arguments(request, scratch->path(), proxy_config);
  auto tick = [&](int) -> Status {
    if (report.cancelled()) return fail(progress::cancelled_error());
    const uint64_t size = scratch->size();
    if (size > kMaxPackageBytes) {
      return fail(package_too_large());
    }
    report.bytes(size, request.announced_size);
    return {};
  };
  auto ran = run_curl(curl_program(), args, proxy_config, tick);
  if (!ran) {
    CurlFailure& failure = ran.error();
    switch (failure.kind) {
      case CurlFailure::kStopped:
        return fail(std::move(failure.error));
      case CurlFailure::kWaitFailed:
        return fail(err("PLUGIN_NETWORK", "curl failed for " + url + ": " + failure.error.message));
      case CurlFailure::kNotStarted:
        break;
    }
    // A refused argument (a NUL byte in the URL) is no URL curl or the client could fetch.
    if (failure.spawn_error && failure.spawn_error->refused) return fail(unsupported(url));
    if (is_https) return fail("PLUGIN_NETWORK", "curl is required to fetch https marketplace urls");
    if (is_http) return finish_local(plain_http_get(url), request, report);
    return fail(unsupported(url));
  }
  const CurlOutcome& outcome = *ran;
  // Whatever curl says, a file past the limit is never read in.
  if (scratch->size() > kMaxPackageBytes) return fail(package_too_large());
  if (!outcome.status.success()) {
    if (is_https) {
      return fail(
          err("PLUGIN_NETWORK", "curl failed for " + url + ": " +
                                    std::string(text::trim_end(decode_curl_output(outcome.err)))));
    }
    if (is_http) return finish_local(plain_http_get(url), request, report);
    return fail(unsupported(url));
  }
  const std::string final_url(text::trim(decode_curl_output(outcome.out)));
  if (request.source_url && !final_url.empty()) {
    if (auto allowed = validation::package_host_allowed(final_url, *request.source_url,
                                                        request.trusted_hosts);
        !allowed) {
      return fail(std::move(allowed.error()));
    }
  }
  auto bytes = scratch->read_all();
  if (!bytes) return fail(std::move(bytes.error()).context("read download " + url));
  if (bytes->size() > kMaxPackageBytes) return fail(package_too_large());
  const uint64_t length = bytes->size();
  report.bytes(length, std::max(length, request.announced_size));
  return bytes;
}

}  // namespace plugins::install

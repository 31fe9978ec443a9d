// Downloading marketplace catalogues and plug-in packages.
//
//   file://<path>   read from the local disk (no size limit, never cancelled);
//   anything else   the system curl program into a scratch file (install/scratch.h), polled
//                   every 120 ms (install/curl_child.h); a plain "http://" URL falls back to
//                   the built-in client (install/plain_http.h) when curl cannot be started or
//                   fails.
//
// curl runs with: --silent --show-error --location --fail, --max-time 30, --max-redirs 5,
// --max-filesize 52428800, --user-agent velt-host-core, the proxy settings (through its
// standard input), a protocol limit, --output <scratch>, --write-out %{url_effective}, "--" and
// the URL. The protocol limit is "=https" for both the request and its redirects when a
// package is fetched over https for a catalogue (a redirect must not drop to plain http), and
// "=http,https" otherwise, so no other scheme is ever fetched.
//
// Size: at most 52,428,800 bytes. curl only refuses sizes a server announces, so every poll
// also looks at the scratch file and stops curl once it passes the limit; the size is checked
// again before the file is read into memory.
//
// With a source URL (the catalogue a package was listed in), the URL curl ended on after
// redirects must be an allowed package host for it (plugins::validation::package_host_allowed
// with the trusted hosts given).
//
// Progress: while curl runs, each poll reports the scratch file's size with the announced size
// as total; the final report after a successful download gives the length with the larger of
// length and announced size as total. Cancellation: the report's observer is asked before curl
// starts and on every poll; a request context that ends throws runtime::Cancelled. Either way
// curl is killed on its own and reaped, and the scratch file removed.
//
// Errors (the texts callers and the desktop rely on):
//   "read local url <path>" (cause: OS error)          file:// read failed
//   "PLUGIN_CANCELLED: the install was cancelled"
//   "PLUGIN_NETWORK: curl is required to fetch https marketplace urls"
//   "PLUGIN_NETWORK: unsupported marketplace url: <url>"
//   "PLUGIN_NETWORK: curl failed for <url>: <curl's message>"
//   "collect download <url>" (cause)                    polling curl failed
//   the package_host_allowed error                      redirect left the allowed hosts
//   "read download <url>" (cause)                       scratch file unreadable
//   "PLUGIN_INVALID: package exceeds 50MB limit"
//   the built-in client's errors (install/plain_http.h)
//
// Thread safety: any thread; runs synchronously on the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "plugins/progress.h"

namespace plugins::install {

struct DownloadRequest {
  std::string url;
  // The catalogue the package was listed in; none for a catalogue download.
  std::optional<std::string> source_url;
  uint64_t announced_size = 0;  // 0: none
  // Hosts a package may come from whatever the catalogue (the application settings).
  std::span<const std::string> trusted_hosts{};
};

// `download_url_observed` with no source URL, no announced size and a silent reporter.
Result<std::string> download_url(std::string_view url);

Result<std::string> download_url_observed(const DownloadRequest& request,
                                          progress::DownloadReport& report);

}  // namespace plugins::install

// Asking the plug-in centre where to download a package from.
//
// The plug-in centre serves the official catalogue; the same origin answers
//   POST <scheme>://<authority>/api/v1/download/resolve
//   {"deviceId":"...","pluginId":"...","version":"..."}      (compact, keys in this order)
// with the package's digest, its size and the mirrors to try, in order:
//   {"sha256":"<hex>","sizeBytes":123,"downloads":[{"source":"label","url":"https://..."}]}
// (`sizeBytes` and `downloads` may be missing; `source` may be missing and reads ""). A failed
// request answers {"error":{"code":"...","message":"..."}}.
//
// The request goes through the system curl program (POST, JSON headers, 30 s, at most 3
// redirects that stay POST, the proxy settings on its standard input, the protocol limited to
// https for an https endpoint and to http or https otherwise, "--" before the endpoint). The
// body, answer and header files are scratch files the host creates first
// (install/scratch.h) and removes when the attempt ends.
//
// Status 200 with a readable answer naming a digest and at least one mirror is success. Any
// other status maps the centre's `code` (exact, case-sensitive) to a host word:
//   BAD_BODY, BAD_REQUEST, METHOD, PLUGIN_REQUIRED -> PLUGIN_MARKET_INVALID
//   NOT_FOUND -> PLUGIN_MARKET_NOT_FOUND        NOT_PUBLISHED -> PLUGIN_MARKET_NOT_PUBLISHED
//   PLUGIN_ARCHIVED -> PLUGIN_MARKET_ARCHIVED   TOO_MANY_REQUESTS -> PLUGIN_MARKET_RATE_LIMITED
//   NO_DOWNLOAD_SOURCE -> PLUGIN_MARKET_NO_SOURCE
//   anything else, no code, no error object, not JSON -> PLUGIN_NETWORK
// as "<word>: the plugin center answered <status>: <message>" (message "no reason given" when
// missing or blank). Status 429 is retried once after its Retry-After delay (1 to 60 s; 1 s
// when the header is missing, 0 or not a number); the second result is returned as it is.
//
// Thread safety: any thread; runs synchronously on the caller's (up to two curl runs of 30 s
// and one delay of 60 s). The delay is a kit sleep: a cancelled request stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"

namespace plugins::resolve {

struct ResolvedMirror {
  std::string source{};  // "" when missing
  std::string url{};     // required
  bool operator==(const ResolvedMirror&) const = default;
};

struct ResolvedDownload {
  std::string sha256{};  // required; as received (the install trims and lower-cases it)
  uint64_t size_bytes = 0;
  std::vector<ResolvedMirror> downloads{};
  bool operator==(const ResolvedDownload&) const = default;
};

const json::RecordFields<ResolvedMirror>& json_record_fields(const ResolvedMirror*);
const json::RecordFields<ResolvedDownload>& json_record_fields(const ResolvedDownload*);

// One attempt's failure: the error, and the delay before a retry for status 429.
struct AttemptFailure {
  Error error;
  std::optional<uint64_t> retry_after_seconds;
};

// How the retry waits; runtime::sleep_for by default.
using RetrySleep = std::function<void(std::chrono::seconds)>;

// "<scheme>://<authority>/api/v1/download/resolve" for a catalogue URL whose scheme is exactly
// "http" or "https" and whose authority is not empty and holds no '@'; otherwise
// "PLUGIN_NETWORK: <catalogue url> is not an http(s) catalog".
Result<std::string> endpoint_for(std::string_view catalog_url);

// The compact request body.
std::string request_body(std::string_view device_id, std::string_view plugin_id,
                         std::string_view version);

// Up to two attempts (a 429 is retried once after its delay).
Result<ResolvedDownload> request(std::string_view catalog_url, std::string_view device_id,
                                 std::string_view plugin_id, std::string_view version,
                                 const RetrySleep& sleep = {});

// One attempt.
std::expected<ResolvedDownload, AttemptFailure> resolve_once(std::string_view endpoint,
                                                             std::string_view body);

// True when the outermost failure carries the code "PLUGIN_NETWORK" (the install then falls
// back to the catalogue URL).
bool is_recoverable(const Error& error);

// What an answer of `status` with `body` and `headers` (the dumped header lines) means; the
// part of resolve_once after curl has ended, exposed for the tests.
std::expected<ResolvedDownload, AttemptFailure> interpret_answer(uint16_t status,
                                                                 std::string_view body,
                                                                 std::string_view headers);

// curl's arguments for one attempt, before the proxy settings are put in (exposed for the
// tests; the proxy goes where `proxy_at` says).
std::vector<std::string> curl_arguments(std::string_view endpoint,
                                        const std::filesystem::path& body_file,
                                        const std::filesystem::path& answer_file,
                                        const std::filesystem::path& header_file,
                                        size_t* proxy_at);

// The retry delay the header lines give: the first "Retry-After" line (name in any case), its
// value a whole number above 0, capped at 60; otherwise 1.
uint64_t retry_delay_seconds(std::string_view headers);

// curl's status output (trimmed, one optional leading '+') as a 16-bit number; 0 otherwise.
uint16_t parse_status(std::string_view text);

}  // namespace plugins::resolve

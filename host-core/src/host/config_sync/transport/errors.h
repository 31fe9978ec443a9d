// The failure texts of the WebDAV transport, and the test for "the server is merely unreachable".
//
// Every failure of the transport is an Error whose displayed text begins with a CONFIG_SYNC_
// code word and which carries that word as its code (Error::code, what callers decide by), or
// is one of a few fixed context texts without a code word (for example "parse WebDAV endpoint"
// over the URL parser's message). The engine records the displayed text as it
// stands, so none of these texts may carry a server's answer, a URL with credentials or the
// password.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace config_sync::transport {

// The action words used in status errors.
inline constexpr std::string_view kActionGet = "GET";
inline constexpr std::string_view kActionCreate = "create";
inline constexpr std::string_view kActionConditionalWrite = "conditional write";
inline constexpr std::string_view kActionUnconditionalWrite = "unconditional write";
inline constexpr std::string_view kActionDelete = "delete";
inline constexpr std::string_view kActionCollectionCreate = "collection create";
inline constexpr std::string_view kActionDirectoryListing = "directory listing";

// Fixed texts of the transport.
inline constexpr std::string_view kTimeoutText = "CONFIG_SYNC_TIMEOUT: WebDAV request timed out";
inline constexpr std::string_view kNetworkText =
    "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS certificate";
inline constexpr std::string_view kRedirectText =
    "CONFIG_SYNC_REDIRECT: use the direct WebDAV endpoint; redirects are not followed";
inline constexpr std::string_view kTooLargeText =
    "CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large";
inline constexpr std::string_view kTooManyEntriesText =
    "CONFIG_SYNC_LIMIT_EXCEEDED: WebDAV directory has too many entries";
inline constexpr std::string_view kListingUnsupportedText =
    "CONFIG_SYNC_UNSUPPORTED: WebDAV directory listing is not supported";
inline constexpr std::string_view kUnsafePathText =
    "CONFIG_SYNC_INVALID: unsafe remote object path";
// A collection could not be made because its parent is missing (MKCOL answered 409): in practice
// the endpoint's own folder, since every level below it is made first.
inline constexpr std::string_view kMissingFolderText =
    "CONFIG_SYNC_NOT_FOUND: WebDAV folder does not exist on the server; check the endpoint URL";

// The standard reason phrase of an HTTP status ("Not Found"), or "<unknown status code>" for a
// code without a registered one.
std::string_view reason_phrase(uint16_t status);

// "CONFIG_SYNC_<KIND>: WebDAV <action> returned <status> <reason phrase>", the kind by status:
// 401 AUTH, 403 PERMISSION, 404 NOT_FOUND, 409/423 CONFLICT, 413/507 QUOTA, 429 RATE_LIMIT,
// other 5xx SERVER, anything else REMOTE. The error carries the status (Error::http_status).
Error status_error(std::string_view action, uint16_t status);

// A request that got no response: the time-out text when the HTTP client reports a time-out,
// the network text for every other failure (name resolution, refused or reset connection, TLS,
// a broken body). `curl_code` is the client's CURLcode; its own message is never carried.
Error request_error(int curl_code);

// The network text, carrying its code: the connection broke or the HTTP client failed.
Error network_error();
// The too-large text, carrying its code: a remote object over the limit its reader allows.
Error too_large_error();
// The missing-folder text, carrying its code and the status 409.
Error missing_folder_error();

// Replaces, each over the whole text and in this order, &lt; &gt; &quot; &apos; and last &amp;.
// Numeric character references stay as they are.
std::string xml_unescape(std::string_view text);

// True when the outermost failure says the server could not be reached or is temporarily
// unwell: it carries the network, time-out, server or rate-limit code. A failure wrapped under
// another text does not count.
bool remote_error_is_offline(const Error& e);

}  // namespace config_sync::transport

// Outbound proxy for the host's own downloads (the system curl program).
//
// Process-wide state, each piece behind its own read-write lock: the proxy mode (initially
// System) and the system proxy relay URL (initially empty, set only by
// network.configureSystemProxyRelay, never cleared). Readers copy what they need and release
// the lock before any process is started, so any thread may call any function here at any
// time, with or without the application-state lock.
//
// Secrets: a custom proxy URL may carry user:password and the relay URL carries a per-relay
// credential. Nothing here logs them, and they must never reach a command line that every
// local user can read: processes are started with `--config -` and the text of
// `curl_proxy_config` on their standard input (see below), not with `curl_proxy_args`.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace network_proxy {

// Used by a custom proxy whose settings give no bypass list. "<local>" stays in the stored
// list but is never handed to curl.
inline constexpr std::string_view kDefaultBypass =
    "localhost,127.0.0.1,::1,<local>,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";

struct ProxyMode {
  enum class Kind { System, Direct, Custom };
  Kind kind = Kind::System;
  std::string url;     // Custom only: trimmed proxy URL
  std::string bypass;  // Custom only: comma-separated hosts and networks
};

// The trimmed URL, or an error whose message is one of: "proxy URL is required", "proxy URL
// is too long", "proxy URL must not contain whitespace", "proxy URL must include a scheme",
// "proxy scheme must be http, https, or socks5", "proxy URL must include a host".
Result<std::string> parse_proxy_url(std::string_view text);

// Checks the `networkProxy` member of a whole settings value. Success when the value is not
// an object or has no (or a null) `networkProxy`; otherwise "networkProxy must be an object",
// "unknown networkProxy.mode '<mode>'" or a message of parse_proxy_url for mode "custom".
Status validate_network_proxy(const nlohmann::json& settings);

// Replaces the process-wide mode from a settings value (nullptr: no settings). Never fails:
// whatever it does not understand becomes System.
void apply_from_settings(const nlohmann::json* settings);

// A copy of the current mode.
ProxyMode current_mode();

// curl arguments for the current mode: System with a relay: "--proxy" and the relay URL with
// its scheme read as "socks5h"; System without relay: none; Direct: "--noproxy" "*"; Custom:
// "--proxy" URL, then "--noproxy" and the bypass entries (trimmed, empty pieces and "<local>"
// left out) joined by "," when any remain. These may hold credentials: see curl_proxy_config.
std::vector<std::string> curl_proxy_args();

// The same settings as a curl config text ("proxy = \"...\"" lines, values escaped so that
// no value can end its line or start another option), to be handed to curl with
// `--config -` on its standard input. Empty when the mode needs no proxy settings.
std::string curl_proxy_config();

// Renders "--name value" argument pairs as curl config lines; exposed for the tests and for
// callers that hold other secret options.
std::string curl_config_from_args(const std::vector<std::string>& args);

// Checks and stores the relay URL "socks5://system-auto:<64 hex>@127.0.0.1:<1..65535>"
// (trimmed). Errors: "system proxy relay URL is too long", "... must contain local
// credentials", "... must use the internal SOCKS5 route", "system proxy relay credential is
// invalid", "system proxy relay must bind to IPv4 loopback", "system proxy relay port is
// invalid". A refused URL leaves the stored one in place.
Status set_system_proxy_relay(std::string_view text);

// Tests only: back to the process start state (System, no relay).
void reset_for_tests();

}  // namespace network_proxy

// The only way out of a sandbox whose network is filtered: inside the command's network
// namespace (its own loopback and nothing else), a listener on 127.0.0.1:kSandboxProxyPort that
// hands each connection it accepts to the host's proxy through the Unix socket the host serves
// for the call (common/egress/proxy.h): one connection to that socket per accepted connection,
// carrying one byte and the accepted socket (SCM_RIGHTS). The proxy then reads the request from
// the socket itself and relays between it and the server, so that no byte passes through this
// process; it decides by the name the client asks for. A program that ignores the proxy
// variables reaches nothing.
//
// Runs on a thread of the runner (the namespace's first process, not dumpable, so that the
// command cannot take the sockets it hands on). A connection the proxy cannot take (its call
// ended, its backlog is full) is closed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error.h"

namespace tools {

inline constexpr uint16_t kSandboxProxyPort = 3128;

// Binds the listener on 127.0.0.1:`port` (0: a free port, for tests and benchmarks) and starts
// the thread; answers the port bound. Errors: "cannot listen for the sandbox's proxy: <cause>"
// (the port is taken, no loopback, the proxy's socket path cannot be addressed).
Result<uint16_t> start_proxy_forwarder(const std::string& proxy_socket,
                                       uint16_t port = kSandboxProxyPort);

// What the command's environment gets so that its programs use the proxy: HTTP_PROXY,
// HTTPS_PROXY and ALL_PROXY (socks5h, so that names are resolved by the proxy) and their
// lower-case forms, NO_PROXY (and no_proxy) for the namespace's own loopback.
std::vector<std::pair<std::string, std::string>> proxy_environment();

}  // namespace tools

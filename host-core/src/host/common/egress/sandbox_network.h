// The host's side of a filtered sandbox network (`shellSandbox.network` "ask"): the one proxy
// the process runs for confined commands, the decision by the setting's host lists, and what a
// call's result says about the hosts it reached.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/egress/host_pattern.h"
#include "common/egress/proxy.h"
#include "error.h"

namespace egress {

// The process's proxy, started on first use (its threads then live as long as the process).
// Error: it could not start ("the sandbox's proxy cannot start: <cause>").
Result<Proxy*> shared_proxy();

// Whether the shared proxy runs, and its figures, for app.health: {"running", "channels",
// "connections"}.
nlohmann::json proxy_health();

// Names the proxy resolves from a hosts file before the system's resolver, from the next
// look-up on (tests only).
void set_hosts_file_for_tests(std::string path);

// The decision by the lists: a host matching `denied` is refused; one matching `allowed` is let
// through (by name, so possibly to this machine's own or private addresses, when a pattern names
// it exactly); an address of this machine's own, link-local or private (address_class.h) is
// refused with the class it is of; any other goes to `unlisted`, or is refused when there is
// none. What `unlisted` answers is never by name. An allowed host may not resolve to an address
// that `denied` names.
Decide list_decide(std::vector<HostPattern> allowed, std::vector<HostPattern> denied,
                   Decide unlisted);

// What the text of a refusal for a host in no list says to do.
std::string how_to_allow(const std::string& host);

// The result's `hosts`: [{host, port, reached, why?}] in the order they were first met.
nlohmann::json hosts_json(const std::vector<HostRecord>& hosts);

// The `refused` line of a failed command that met a refusal: the first refused host and how to
// allow it; empty when nothing was refused.
std::string refused_line(const std::vector<HostRecord>& hosts);

}  // namespace egress

#include "common/egress/sandbox_network.h"

#include <fmt/core.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "common/egress/address_class.h"

namespace egress {
namespace {

std::mutex g_mu;
std::unique_ptr<Proxy> g_proxy;  // the process's proxy: a registry of one, started on first use
std::string g_hosts_file;

}  // namespace

Result<Proxy*> shared_proxy() {
  std::lock_guard lock(g_mu);
  if (!g_proxy) {
    ProxyOptions options;
    options.resolve = [system = system_resolver()](const std::string& host, uint16_t port) {
      std::string file;
      {
        std::lock_guard lock(g_mu);
        file = g_hosts_file;
      }
      if (file.empty()) return system(host, port);
      return hosts_file_resolver(file, system)(host, port);
    };
    auto started = Proxy::start(std::move(options));
    if (!started)
      return fail(std::move(started.error()).context("the sandbox's proxy cannot start"));
    g_proxy = std::move(*started);
  }
  return g_proxy.get();
}

nlohmann::json proxy_health() {
  std::lock_guard lock(g_mu);
  if (!g_proxy) return {{"running", false}, {"channels", 0}, {"connections", 0}};
  Proxy::Stats s = g_proxy->stats();
  return {{"running", true}, {"channels", s.channels}, {"connections", s.connections}};
}

void set_hosts_file_for_tests(std::string path) {
  std::lock_guard lock(g_mu);
  g_hosts_file = std::move(path);
}

std::string how_to_allow(const std::string& host) {
  return "add \"" + host + "\" to shellSandbox.allowedHosts to let commands reach it";
}

Decide list_decide(std::vector<HostPattern> allowed, std::vector<HostPattern> denied,
                   Decide unlisted) {
  auto addresses = std::make_shared<std::vector<HostPattern>>();
  for (const HostPattern& p : denied)
    if (is_address(p.host)) addresses->push_back(p);
  return [allowed = std::move(allowed), denied = std::move(denied),
          denied_addresses = std::shared_ptr<const std::vector<HostPattern>>(std::move(addresses)),
          unlisted = std::move(unlisted)](const Target& t, Answer answer) {
    if (any_matches(denied, t.host, t.port))
      return answer({.allow = false,
                     .by_name = false,
                     .why = t.host + " is in shellSandbox.deniedHosts",
                     .denied = {}});
    if (any_matches(allowed, t.host, t.port))
      return answer({.allow = true,
                     .by_name = any_names_exactly(allowed, t.host, t.port),
                     .why = "",
                     .denied = denied_addresses});
    // An address of this machine or a private network is the setting's to open, never an
    // answer's: nobody is asked.
    if (auto address = address_of(t.host))
      if (auto local = local_address_class(*address))
        return answer({.allow = false,
                       .by_name = false,
                       .why = local_refusal(t.host, *address, *local),
                       .denied = {}});
    if (!unlisted)
      return answer({.allow = false,
                     .by_name = false,
                     .why = t.host + " is not in shellSandbox.allowedHosts",
                     .denied = {}});
    // Whatever the answer, it does not name the host: the name may not land on such an address.
    unlisted(t, [answer = std::move(answer), denied_addresses](Verdict v) {
      v.by_name = false;
      v.denied = denied_addresses;
      answer(std::move(v));
    });
  };
}

nlohmann::json hosts_json(const std::vector<HostRecord>& hosts) {
  nlohmann::json out = nlohmann::json::array();
  for (const HostRecord& h : hosts) {
    nlohmann::json entry{{"host", h.host}, {"port", h.port}, {"reached", h.reached}};
    if (!h.reached) entry["why"] = h.why;
    out.push_back(std::move(entry));
  }
  return out;
}

std::string refused_line(const std::vector<HostRecord>& hosts) {
  for (const HostRecord& h : hosts) {
    if (h.reached) continue;
    const bool denied = h.why.find("shellSandbox.deniedHosts") != std::string::npos;
    return fmt::format("connecting to {}:{} was refused by the sandbox ({}): {}", h.host, h.port,
                       h.why,
                       denied ? "take it out of shellSandbox.deniedHosts to let commands reach it"
                              : how_to_allow(h.host));
  }
  return "";
}

}  // namespace egress

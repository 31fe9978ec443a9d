#include "common/egress/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/egress/address_class.h"
#include "common/egress/host_pattern.h"

namespace egress {
namespace {

std::optional<sockaddr_storage> numeric(const std::string& text, uint16_t port) {
  std::optional<sockaddr_storage> out = address_of(text);
  if (!out) return out;
  if (out->ss_family == AF_INET)
    reinterpret_cast<sockaddr_in*>(&*out)->sin_port = htons(port);
  else
    reinterpret_cast<sockaddr_in6*>(&*out)->sin6_port = htons(port);
  return out;
}

}  // namespace

Resolve system_resolver() {
  return [](const std::string& host, uint16_t port) -> Result<Addresses> {
    if (auto n = numeric(host, port)) return Addresses{*n};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) return fail_text(host + ": " + ::gai_strerror(rc));
    Addresses out;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      sockaddr_storage s{};
      std::memcpy(&s, a->ai_addr, a->ai_addrlen);
      out.push_back(s);
    }
    ::freeaddrinfo(list);
    if (out.empty()) return fail_text(host + ": no address");
    return out;
  };
}

Resolve hosts_file_resolver(std::filesystem::path file, Resolve fallback) {
  return [file = std::move(file), fallback = std::move(fallback)](
             const std::string& host, uint16_t port) -> Result<Addresses> {
    Addresses out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string address, name;
      if (!(words >> address)) continue;
      while (words >> name) {
        if (normalize_host(name) != host) continue;
        if (auto n = numeric(address, port)) out.push_back(*n);
      }
    }
    if (!out.empty()) return out;
    if (fallback) return fallback(host, port);
    return fail_text(host + ": no address");
  };
}

}  // namespace egress

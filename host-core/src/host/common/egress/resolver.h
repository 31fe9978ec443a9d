// Name resolution for the sandbox's proxy: the proxy resolves the names clients ask for itself
// (a command never gets to choose the address), through a Resolve function so that tests can
// give names of their own.
//
// Thread safety: a Resolve may block (the proxy calls it on a thread of its own) and must be
// safe to call from several threads at once; both below are.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "error.h"

namespace egress {

using Addresses = std::vector<sockaddr_storage>;
// The addresses of `host` (a normalised name or an address text) with `port` set. An error
// says why there are none ("<host>: <cause>").
using Resolve = std::function<Result<Addresses>(const std::string& host, uint16_t port)>;

// The system's resolver (getaddrinfo, TCP addresses in the order it gives them).
Resolve system_resolver();

// Names listed in the hosts file `file` ("<address> <name> [<name>...]", '#' comments), read
// at every call so that a test may change it, resolve from it; every other name through
// `fallback`. Addresses are what the file says, whatever range they lie in.
Resolve hosts_file_resolver(std::filesystem::path file, Resolve fallback);

}  // namespace egress

// The filtering proxy of confined commands: the only way out of a sandbox whose network is
// filtered. It serves HTTP CONNECT, plain HTTP by absolute URL and SOCKS5 (CONNECT by name or
// address) on listeners of its own, one channel per sandboxed call, and lets a connection
// through only when the channel's Decide allows the host and port the client asked for.
// A channel listens on a TCP port of 127.0.0.1, whose connections are the clients, or on a Unix
// socket, whose connections each hand over one client: the socket the sandbox's forwarder
// accepted (tools/runner/runner_forward.h), sent with one byte as SCM_RIGHTS. The proxy reads
// the request from that socket and relays between it and the server itself, so a sandboxed
// client's bytes cross one relay, not two. It takes only a connected TCP socket whose own address
// is 127.0.0.1:<the channel's handover_port> (one the forwarder accepted: no other process holds
// it, so none can change its flags or options under the proxy); anything else is closed. It
// resolves the name itself, after the decision, and never connects to the machine's own,
// link-local or private addresses (address_class.h) unless the verdict says the host was
// allowed by name, nor to an address the verdict's `denied` names. TLS passes through untouched:
// the proxy sees the name, not the traffic.
//
//   auto proxy = egress::Proxy::start({});
//   auto channel = (*proxy)->open_channel({.decide = [](const Target& t, Answer answer) {
//     answer({.allow = t.host == "example.org"});
//   }});
//   // clients connect to 127.0.0.1:(*channel)->port(); (*channel)->hosts() says what happened
//
// Costs are bounded: a connection holds at most kMaxHttpHead bytes while its request is read;
// after, its bytes pass through two pipes (platform/relay_pipe.h: the kernel's pages, 64 KB a
// pipe at most, never a buffer of this process); a channel holds at most its
// max_connections, the channels of one session together at most max_session_connections, the
// proxy at most its own max_connections (more are closed as they arrive; a hand-over counts as
// the connection it hands over); a client that sends no complete request within head_timeout
// (counted from the hand-over's arrival), or a server that does not accept within
// connect_timeout, loses its connection only. Closing a channel (or dropping its handle) ends
// its listener and every connection it holds, open or waiting for a decision.
//
// Threads: one event thread ("egress-proxy") runs every listener and connection; a few
// resolver threads run the blocking name look-ups, a session's on at most half of them (names
// that resolve slowly cost that session's connections only). Decide is called on the event thread
// and must not block: it answers through `Answer`, once, from any thread, now or later. An answer
// that comes after its connection ended is ignored.
//
// Thread safety: Proxy and Channel methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/egress/host_pattern.h"
#include "common/egress/resolver.h"
#include "error.h"

namespace egress {

struct Target {
  std::string host;  // normalised (host_pattern.h)
  uint16_t port = 0;
  std::string via;  // "connect", "http" or "socks5"
};

struct Verdict {
  bool allow = false;
  // Allowed by a pattern that names the host exactly: the host may resolve to the machine's own,
  // link-local or private addresses. Nothing else may (a user's answer included).
  bool by_name = false;
  std::string why;  // refused: why, for the client and the channel's record
  // Allowed: addresses the host must not resolve to (the address patterns of the denied hosts:
  // a name is another spelling of the address it lands on). None: no such address.
  std::shared_ptr<const std::vector<HostPattern>> denied;
};

using Answer = std::function<void(Verdict)>;
using Decide = std::function<void(const Target&, Answer)>;

// A host a channel's client reached or was refused; one entry per host, port and outcome.
struct HostRecord {
  std::string host;
  uint16_t port = 0;
  bool reached = false;
  std::string why;  // refused only
};

struct ProxyOptions {
  Resolve resolve;                       // empty: system_resolver()
  size_t max_connections = 8192;         // over all channels
  size_t max_session_connections = 512;  // over the channels of one session
  std::chrono::milliseconds head_timeout{15000};
  std::chrono::milliseconds connect_timeout{15000};
  // A decision not answered by then refuses (the permission requests time out before this).
  std::chrono::milliseconds decide_timeout{15 * 60 * 1000};
  size_t resolver_threads = 4;
};

struct ChannelOptions {
  Decide decide;
  size_t max_connections = 512;
  // The session whose calls the channel serves: its channels share one bound
  // (ProxyOptions::max_session_connections). Empty: the channel is a session of its own.
  std::string session;
  // Listen on this Unix socket path (made, mode 0600; removed when the channel closes) for
  // hand-overs, rather than on a free TCP port of 127.0.0.1 for clients.
  std::optional<std::filesystem::path> unix_path;
  // With unix_path: the port of the forwarder's listener on 127.0.0.1, the one own address a
  // handed-over socket may have.
  uint16_t handover_port = 0;
};

class Proxy;
struct ProxyCore;
struct ChannelShared;

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  uint16_t port() const { return port_; }  // 0 for a Unix socket
  const std::optional<std::filesystem::path>& unix_path() const { return unix_path_; }
  // What happened so far, in order of first occurrence (at most 200 entries).
  std::vector<HostRecord> hosts() const;
  size_t open_connections() const;
  // Ends the listener and every connection now (also done by the destructor).
  void close();

 private:
  friend class Proxy;
  Channel() = default;
  std::weak_ptr<ProxyCore> core_;
  std::shared_ptr<ChannelShared> shared_;
  uint64_t id_ = 0;
  uint16_t port_ = 0;
  std::optional<std::filesystem::path> unix_path_;
  bool closed_ = false;
};

class Proxy {
 public:
  // Starts the event and resolver threads. Errors: the system refused a descriptor or a thread.
  static Result<std::unique_ptr<Proxy>> start(ProxyOptions options);
  ~Proxy();  // ends every channel and connection, joins the threads
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // A new listener. Errors: the socket could not be made or bound ("proxy listener: <cause>").
  Result<std::unique_ptr<Channel>> open_channel(ChannelOptions options);

  struct Stats {
    size_t channels = 0;
    size_t connections = 0;
  };
  Stats stats() const;

 private:
  Proxy() = default;
  std::shared_ptr<ProxyCore> core_;
  std::thread thread_;
};

}  // namespace egress

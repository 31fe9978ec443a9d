#include "common/egress/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/egress/address_class.h"
#include "common/egress/proxy_request.h"
#include "platform/fd.h"
#include "platform/fd_passing.h"
#include "platform/relay_pipe.h"
#include "platform/unix_address.h"
#include "runtime/thread.h"
#include "runtime/wake_fd.h"

namespace egress {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

struct ChannelShared {
  mutable std::mutex mu;
  std::vector<HostRecord> hosts;
  std::atomic<size_t> open{0};

  void record(const std::string& host, uint16_t port, bool reached, std::string why) {
    std::lock_guard lock(mu);
    for (const HostRecord& r : hosts)
      if (r.host == host && r.port == port && r.reached == reached) return;
    if (hosts.size() >= 200) return;
    hosts.push_back({host, port, reached, std::move(why)});
  }
};

namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(200);
constexpr auto kAnswerTimeout = std::chrono::seconds(5);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kMaxSocksHead = 2 + 255 + 4 + 1 + 255 + 2;

// Tags in epoll data: the low two bits say which descriptor, the rest the owner's id.
enum Tag : uint64_t { kClient = 0, kUpstream = 1, kListener = 2, kWake = 3 };
uint64_t tag(uint64_t id, Tag t) { return id << 2 | t; }

std::string os_text(int e) { return std::strerror(e); }

// The options of a client's connection, a loopback one (to the proxy's port, or the forwarder's
// inside the sandbox): the proxy's answers and relayed bytes go out at once, and its congestion
// control is Reno whatever the system's default. A pacing one (BBR, some systems' default) sends
// by a timer and keeps about a megabyte in flight on loopback; in series with the server's
// connection, a download through the proxy would wait on two such legs where a direct one waits
// on one, and on a busy machine, whose timers and threads run late, that costs up to a fifth of its
// rate. The server's connection keeps the system's choice: it crosses a real network.
void set_client_options(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static constexpr char kReno[] = "reno";
  ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kReno, sizeof kReno - 1);
}

enum class Phase { kHandover, kHead, kDeciding, kResolving, kConnecting, kRelay, kAnswering };
enum class Kind { kUnknown, kHttp, kSocks };

struct Conn {
  uint64_t id = 0;
  uint64_t channel = 0;
  UniqueFd client, upstream;
  Phase phase = Phase::kHead;
  Kind kind = Kind::kUnknown;
  bool socks_greeted = false;
  std::string in;        // bytes read before the request was understood
  std::string pending;   // bytes for the server once connected (HTTP head, early client data)
  std::string greeting;  // bytes for the client once connected (CONNECT's or SOCKS's success)
  std::string answer;    // the proxy's own answer, while answering (sent from answer_sent on)
  size_t answer_sent = 0;
  Target target;
  Verdict verdict;
  Addresses addrs;
  size_t next_addr = 0;
  // While relaying: client to server, server to client, each through a pipe of its own.
  std::optional<platform::RelayPipe> up, down;
  Clock::time_point deadline = Clock::time_point::max();
  uint32_t client_events = 0, upstream_events = 0;
  bool upstream_registered = false;
  std::string last_connect_error;
};

struct ChannelState {
  uint64_t id = 0;
  UniqueFd listener;
  Decide decide;
  size_t max_connections = 0;
  std::string session;  // empty: a session of its own
  std::shared_ptr<ChannelShared> shared;
  std::optional<std::filesystem::path> unix_path;  // set: connections hand over their client
  uint16_t handover_port = 0;
  std::unordered_set<uint64_t> conns;
  bool paused = false;
};

// Whether a handed-over descriptor is a socket the proxy may serve as a client: a connected
// stream socket of IPv4 whose own address is 127.0.0.1:`port`, the forwarder's listener. Only
// the forwarder holds such a socket (no other socket may bind that address while it listens),
// so no other process can change its flags (blocking) or options (a lingering close) under the
// proxy's event thread. Empty when it may be served, else why not.
std::string handed_socket_fault(int fd, uint16_t port) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return "not a socket";
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_INET)
    return "not an IPv4 socket";
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) != 0 || value != SOCK_STREAM)
    return "not a stream socket";
  len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) != 0 || value != 0)
    return "a listening socket";
  sockaddr_in own{}, peer{};
  len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
      own.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(own.sin_port) != port || port == 0)
    return "not a connection the forwarder accepted";
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "not connected";
  return "";
}

// Receives the one descriptor a hand-over carries (with its one byte). Answers the descriptor;
// none with `again` set when nothing has come yet; none otherwise (the connection ended, or sent
// bytes without a descriptor, or more than one).
UniqueFd receive_handed(int fd, bool& again) {
  auto got = platform::receive_descriptor(fd, MSG_DONTWAIT);
  again = !got && (platform::is_os_error(got.error(), EAGAIN) ||
                   platform::is_os_error(got.error(), EWOULDBLOCK));
  // Every descriptor that came is owned, and closed unless it is the one.
  if (!got || got->bytes == 0 || got->truncated || got->fds.size() != 1) return {};
  return std::move(got->fds.front());
}

// Blocking look-ups on threads of their own. A session's look-ups take at most half the threads
// at once: names that resolve slowly (or never) cost their own session's connections, not every
// other session's.
class ResolverPool {
 public:
  ResolverPool(Resolve resolve, size_t threads)
      : resolve_(std::move(resolve)), per_session_(std::max<size_t>(1, threads / 2)) {
    for (size_t i = 0; i < threads; ++i) {
      auto t = runtime::spawn_thread("egress-resolve", [this] { run(); });
      if (t) threads_.push_back(std::move(*t));
    }
  }
  ~ResolverPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  bool running() const { return !threads_.empty(); }
  void submit(std::string session, std::string host, uint16_t port,
              std::function<void(Result<Addresses>)> done) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back({std::move(session), std::move(host), port, std::move(done)});
    }
    cv_.notify_one();
  }

 private:
  struct Job {
    std::string session;
    std::string host;
    uint16_t port;
    std::function<void(Result<Addresses>)> done;
  };
  // The first job whose session has a thread to spare; under mu_.
  std::deque<Job>::iterator next_job() {
    return std::find_if(jobs_.begin(), jobs_.end(), [this](const Job& j) {
      auto it = busy_.find(j.session);
      return it == busy_.end() || it->second < per_session_;
    });
  }
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stop_ || next_job() != jobs_.end(); });
        if (stop_) return;
        auto it = next_job();
        job = std::move(*it);
        jobs_.erase(it);
        ++busy_[job.session];
      }
      job.done(resolve_(job.host, job.port));
      {
        std::lock_guard lock(mu_);
        if (--busy_[job.session] == 0) busy_.erase(job.session);
      }
      cv_.notify_all();  // a job of this session may now go
    }
  }
  Resolve resolve_;
  const size_t per_session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::unordered_map<std::string, size_t> busy_;  // look-ups running, by session
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Why the connection may not land on `a`, or empty. One such address is enough to refuse: a name
// that points there is how a command reaches what it may not.
std::string address_refusal(const Target& t, const Verdict& v, const sockaddr_storage& a) {
  if (v.denied && !v.denied->empty()) {
    std::string text = address_text(a);
    if (any_matches(*v.denied, text, t.port))
      return t.host + " resolves to " + text + ", which shellSandbox.deniedHosts names";
  }
  if (v.by_name) return "";
  auto local = local_address_class(a);
  if (!local) return "";
  return local_refusal(t.host, a, *local);
}

}  // namespace

struct ProxyCore : std::enable_shared_from_this<ProxyCore> {
  ProxyOptions options;
  UniqueFd epoll;
  std::optional<runtime::WakeFd> wake;
  std::mutex inbox_mu;
  std::vector<std::function<void(ProxyCore&)>> inbox;
  bool stopping = false;  // under inbox_mu
  std::atomic<size_t> channel_count{0}, connection_count{0};

  // Event thread only.
  std::unordered_map<uint64_t, ChannelState> channels;
  std::unordered_map<uint64_t, Conn> conns;
  std::unordered_map<std::string, size_t> session_conns;  // open connections by session
  uint64_t next_conn = 1;
  Clock::time_point accept_paused_until{};
  std::unique_ptr<ResolverPool> resolver;

  // Any thread: runs `fn` on the event thread; dropped once the proxy stops.
  void post(std::function<void(ProxyCore&)> fn) {
    {
      std::lock_guard lock(inbox_mu);
      if (stopping) return;
      inbox.push_back(std::move(fn));
    }
    wake->signal();
  }

  void run();
  void drain_inbox();
  void on_event(uint64_t data, uint32_t events);
  void accept_from(ChannelState& ch);
  void sweep(Clock::time_point now);
  void close_channel(uint64_t id);
  void close_conn(uint64_t id);
  void step(Conn& c);
  void take_handover(Conn& c);
  void read_head(Conn& c);
  void on_request(Conn& c, std::string host, uint16_t port, std::string via, size_t consumed);
  void on_verdict(uint64_t id, Verdict v);
  void on_resolved(uint64_t id, Result<Addresses> r);
  void try_connect(Conn& c);
  void on_connected(Conn& c);
  void refuse(Conn& c, int http_status, std::string_view reason, uint8_t socks_code,
              std::string why, bool record);
  void relay(Conn& c, uint32_t client_ev, uint32_t upstream_ev);
  void send_answer(Conn& c);
  void set_interest(Conn& c);
  void watch(int fd, uint64_t data, uint32_t events, bool add);
};

void ProxyCore::watch(int fd, uint64_t data, uint32_t events, bool add) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  ::epoll_ctl(epoll.get(), add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
}

void ProxyCore::run() {
  epoll_event events[256];
  Clock::time_point next_sweep = Clock::now() + kSweepEvery;
  for (;;) {
    int n = ::epoll_wait(epoll.get(), events, 256, static_cast<int>(kSweepEvery.count()));
    if (n < 0 && errno != EINTR) {
      spdlog::error("egress proxy: epoll_wait: {}", os_text(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      if ((events[i].data.u64 & 3) == kWake) {
        wake->clear();
        drain_inbox();
        {
          std::lock_guard lock(inbox_mu);
          if (stopping && inbox.empty()) goto done;
        }
        continue;
      }
      on_event(events[i].data.u64, events[i].events);
    }
    if (Clock::time_point now = Clock::now(); now >= next_sweep) {
      sweep(now);
      next_sweep = now + kSweepEvery;
    }
  }
done:
  while (!channels.empty()) close_channel(channels.begin()->first);
  while (!conns.empty()) close_conn(conns.begin()->first);
}

void ProxyCore::drain_inbox() {
  std::vector<std::function<void(ProxyCore&)>> work;
  {
    std::lock_guard lock(inbox_mu);
    work.swap(inbox);
  }
  for (auto& fn : work) fn(*this);
}

void ProxyCore::on_event(uint64_t data, uint32_t events) {
  uint64_t id = data >> 2;
  Tag t = static_cast<Tag>(data & 3);
  if (t == kListener) {
    if (auto it = channels.find(id); it != channels.end()) accept_from(it->second);
    return;
  }
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  if (c.phase == Phase::kRelay) {
    relay(c, t == kClient ? events : 0, t == kUpstream ? events : 0);
    return;
  }
  if (t == kClient) {
    if (c.phase == Phase::kHandover && (events & EPOLLIN)) return take_handover(c);
    if (c.phase == Phase::kHead && (events & EPOLLIN)) return read_head(c);
    if (c.phase == Phase::kAnswering && (events & EPOLLOUT)) return send_answer(c);
    if (events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) return close_conn(c.id);  // client left
    return;
  }
  if (c.phase == Phase::kConnecting) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(c.upstream.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error == 0 && !(events & EPOLLERR)) return on_connected(c);
    c.last_connect_error = os_text(error != 0 ? error : ECONNREFUSED);
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.upstream.get(), nullptr);
    c.upstream.reset();
    c.upstream_registered = false;
    c.upstream_events = 0;
    return try_connect(c);
  }
}

void ProxyCore::accept_from(ChannelState& ch) {
  for (int i = 0; i < 64; ++i) {
    int fd = ::accept4(ch.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop listening a moment rather than spin on a readable listener.
        spdlog::warn("egress proxy: accept: {}", os_text(errno));
        accept_paused_until = Clock::now() + kAcceptPause;
        for (auto& [cid, other] : channels) {
          other.paused = true;
          watch(other.listener.get(), tag(cid, kListener), 0, false);
        }
      }
      return;
    }
    UniqueFd client(fd);
    size_t* session = ch.session.empty() ? nullptr : &session_conns[ch.session];
    if (ch.conns.size() >= ch.max_connections || conns.size() >= options.max_connections ||
        (session && *session >= options.max_session_connections))
      continue;  // over a limit: closed at once, costing the other connections nothing
    if (session) ++*session;
    if (!ch.unix_path) set_client_options(fd);  // a hand-over's connection is no client's
    uint64_t id = next_conn++;
    Conn& c = conns[id];
    c.id = id;
    c.channel = ch.id;
    c.client = std::move(client);
    c.deadline = Clock::now() + options.head_timeout;
    ch.conns.insert(id);
    ch.shared->open.fetch_add(1);
    connection_count.fetch_add(1);
    c.client_events = EPOLLIN | EPOLLRDHUP;
    watch(c.client.get(), tag(id, kClient), c.client_events, true);
    if (ch.unix_path) {
      // The hand-over usually came with the connection; if not, it is awaited as a request is.
      c.phase = Phase::kHandover;
      take_handover(c);
    }
  }
}

// A hand-over's socket becomes the connection's client, read from now on as any client is; the
// connection to the forwarder is closed. One that carries anything else ends here.
void ProxyCore::take_handover(Conn& c) {
  bool again = false;
  UniqueFd handed = receive_handed(c.client.get(), again);
  if (again) return;
  auto ch = channels.find(c.channel);
  if (!handed || ch == channels.end()) return close_conn(c.id);
  if (std::string fault = handed_socket_fault(handed.get(), ch->second.handover_port);
      !fault.empty()) {
    spdlog::debug("egress proxy: a hand-over refused: {}", fault);
    return close_conn(c.id);
  }
  int flags = ::fcntl(handed.get(), F_GETFL);
  if (flags < 0 || ::fcntl(handed.get(), F_SETFL, flags | O_NONBLOCK) != 0) return close_conn(c.id);
  set_client_options(handed.get());
  c.client = std::move(handed);  // closing the forwarder's connection takes it out of the set
  c.phase = Phase::kHead;
  c.client_events = EPOLLIN | EPOLLRDHUP;
  watch(c.client.get(), tag(c.id, kClient), c.client_events, true);
  read_head(c);  // the request may be there already
}

void ProxyCore::sweep(Clock::time_point now) {
  if (accept_paused_until != Clock::time_point{} && now >= accept_paused_until) {
    accept_paused_until = {};
    for (auto& [cid, ch] : channels) {
      if (!ch.paused) continue;
      ch.paused = false;
      watch(ch.listener.get(), tag(cid, kListener), EPOLLIN, false);
    }
  }
  std::vector<uint64_t> expired;
  for (auto& [id, c] : conns)
    if (c.deadline <= now) expired.push_back(id);
  for (uint64_t id : expired) {
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    Conn& c = it->second;
    switch (c.phase) {
      case Phase::kDeciding:
        refuse(c, 403, "Forbidden", kSocksNotAllowed,
               "no decision on " + c.target.host + " came in time", true);
        break;
      case Phase::kResolving:
      case Phase::kConnecting:
        refuse(
            c, 504, "Gateway Timeout", kSocksTimedOut,
            "connecting to " + c.target.host + ":" + std::to_string(c.target.port) + " timed out",
            false);
        break;
      default:
        close_conn(id);  // a request never finished, or an answer never taken
    }
  }
}

void ProxyCore::close_conn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = it->second;
  if (auto ch = channels.find(c.channel); ch != channels.end()) {
    ch->second.conns.erase(id);
    ch->second.shared->open.fetch_sub(1);
    if (!ch->second.session.empty()) {
      auto s = session_conns.find(ch->second.session);
      if (s != session_conns.end() && --s->second == 0) session_conns.erase(s);
    }
  }
  // Closing a descriptor takes it out of the epoll set.
  conns.erase(it);
  connection_count.fetch_sub(1);
}

void ProxyCore::close_channel(uint64_t id) {
  auto it = channels.find(id);
  if (it == channels.end()) return;
  std::vector<uint64_t> ids(it->second.conns.begin(), it->second.conns.end());
  for (uint64_t conn : ids) close_conn(conn);
  if (it->second.unix_path) {
    std::error_code ec;
    std::filesystem::remove(*it->second.unix_path, ec);
  }
  channels.erase(it);
  channel_count.fetch_sub(1);
}

void ProxyCore::read_head(Conn& c) {
  size_t limit = c.kind == Kind::kSocks ? kMaxSocksHead : kMaxHttpHead;
  char buf[4096];
  while (c.in.size() < limit) {
    size_t want = std::min(sizeof buf, limit - c.in.size());
    ssize_t n = ::recv(c.client.get(), buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return close_conn(c.id);
    }
    if (n == 0) return close_conn(c.id);
    c.in.append(buf, static_cast<size_t>(n));
    if (c.kind == Kind::kUnknown) {
      if (c.in[0] == '\x05') {
        c.kind = Kind::kSocks;
        limit = kMaxSocksHead;
      } else if (c.in[0] == '\x04') {
        return close_conn(c.id);  // SOCKS4 gives no host name to decide by
      } else {
        c.kind = Kind::kHttp;
      }
    }
  }
  if (c.kind == Kind::kUnknown) return;  // nothing read yet
  if (c.kind == Kind::kHttp) {
    HttpHead h = parse_http_head(c.in);
    if (h.state == ParseState::kNeedMore) return;
    if (h.state == ParseState::kRefused) {
      c.answer = std::move(h.answer);
      c.phase = Phase::kAnswering;
      c.deadline = Clock::now() + kAnswerTimeout;
      return send_answer(c);
    }
    if (h.tunnel) {
      c.greeting = "HTTP/1.1 200 Connection established\r\n\r\n";
    } else {
      c.pending = std::move(h.forward);
    }
    return on_request(c, std::move(h.host), h.port, h.tunnel ? "connect" : "http", h.consumed);
  }
  // SOCKS5: greeting, then the request.
  if (!c.socks_greeted) {
    SocksStep g = parse_socks_greeting(c.in);
    if (g.state == ParseState::kNeedMore) return;
    auto sent = ::send(c.client.get(), g.answer.data(), g.answer.size(), MSG_NOSIGNAL);
    if (g.state == ParseState::kRefused || sent != static_cast<ssize_t>(g.answer.size()))
      return close_conn(c.id);
    c.in.erase(0, g.consumed);
    c.socks_greeted = true;
  }
  SocksStep r = parse_socks_request(c.in);
  if (r.state == ParseState::kNeedMore) {
    if (c.in.size() >= kMaxSocksHead) return close_conn(c.id);
    return;
  }
  if (r.state == ParseState::kRefused) {
    ::send(c.client.get(), r.answer.data(), r.answer.size(), MSG_NOSIGNAL);
    return close_conn(c.id);
  }
  c.greeting = socks_reply(kSocksOk);
  on_request(c, std::move(r.host), r.port, "socks5", r.consumed);
}

void ProxyCore::on_request(Conn& c, std::string host, uint16_t port, std::string via,
                           size_t consumed) {
  c.pending.append(c.in, consumed, std::string::npos);  // what the client sent early
  std::string().swap(c.in);
  c.target = {std::move(host), port, std::move(via)};
  c.phase = Phase::kDeciding;
  c.deadline = Clock::now() + options.decide_timeout;
  set_interest(c);
  auto ch = channels.find(c.channel);
  if (ch == channels.end() || !ch->second.decide) {
    return on_verdict(c.id, {.allow = false, .by_name = false, .why = "no policy", .denied = {}});
  }
  std::weak_ptr<ProxyCore> weak = weak_from_this();
  uint64_t id = c.id;
  auto once = std::make_shared<std::atomic<bool>>(false);
  Answer answer = [weak, id, once](Verdict v) {
    if (once->exchange(true)) return;
    if (auto core = weak.lock())
      core->post(
          [id, v = std::move(v)](ProxyCore& self) mutable { self.on_verdict(id, std::move(v)); });
  };
  try {
    ch->second.decide(c.target, std::move(answer));
  } catch (const std::exception& e) {
    spdlog::error("egress proxy: deciding on {}: {}", c.target.host, e.what());
    on_verdict(id, {.allow = false, .by_name = false, .why = "the decision failed", .denied = {}});
  }
}

void ProxyCore::on_verdict(uint64_t id, Verdict v) {
  auto it = conns.find(id);
  if (it == conns.end() || it->second.phase != Phase::kDeciding) return;
  Conn& c = it->second;
  if (!v.allow) {
    std::string why = v.why.empty() ? c.target.host + " is not allowed" : v.why;
    return refuse(c, 403, "Forbidden", kSocksNotAllowed, std::move(why), true);
  }
  c.verdict = std::move(v);
  c.phase = Phase::kResolving;
  c.deadline = Clock::now() + options.connect_timeout;
  std::weak_ptr<ProxyCore> weak = weak_from_this();
  auto ch = channels.find(c.channel);
  std::string session = ch == channels.end() || ch->second.session.empty()
                            ? "#" + std::to_string(c.channel)
                            : ch->second.session;
  resolver->submit(std::move(session), c.target.host, c.target.port,
                   [weak, id](Result<Addresses> r) {
                     if (auto core = weak.lock())
                       core->post([id, r = std::move(r)](ProxyCore& self) mutable {
                         self.on_resolved(id, std::move(r));
                       });
                   });
}

void ProxyCore::on_resolved(uint64_t id, Result<Addresses> r) {
  auto it = conns.find(id);
  if (it == conns.end() || it->second.phase != Phase::kResolving) return;
  Conn& c = it->second;
  if (!r) {
    return refuse(c, 502, "Bad Gateway", kSocksHostUnreachable,
                  "could not resolve " + r.error().message, false);
  }
  for (const sockaddr_storage& a : *r) {
    if (std::string why = address_refusal(c.target, c.verdict, a); !why.empty())
      return refuse(c, 403, "Forbidden", kSocksNotAllowed, std::move(why), true);
  }
  c.addrs = std::move(*r);
  c.next_addr = 0;
  c.phase = Phase::kConnecting;
  try_connect(c);
}

void ProxyCore::try_connect(Conn& c) {
  while (c.next_addr < c.addrs.size()) {
    const sockaddr_storage& a = c.addrs[c.next_addr++];
    int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      c.last_connect_error = os_text(errno);
      continue;
    }
    UniqueFd s(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    socklen_t len = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), len);
    if (rc != 0 && errno != EINPROGRESS) {
      c.last_connect_error = os_text(errno);
      continue;
    }
    c.upstream = std::move(s);
    c.upstream_events = EPOLLOUT;
    c.upstream_registered = true;
    watch(c.upstream.get(), tag(c.id, kUpstream), EPOLLOUT, true);
    if (rc == 0) on_connected(c);
    return;
  }
  refuse(c, 502, "Bad Gateway", kSocksRefused,
         "could not connect to " + c.target.host + ":" + std::to_string(c.target.port) + ": " +
             (c.last_connect_error.empty() ? "no address" : c.last_connect_error),
         false);
}

void ProxyCore::on_connected(Conn& c) {
  auto up = platform::RelayPipe::make();
  auto down = platform::RelayPipe::make();
  if (!up || !down) {
    return refuse(c, 502, "Bad Gateway", kSocksFailure,
                  "the proxy cannot relay to " + c.target.host + ": " +
                      (up ? down.error().message : up.error().message),
                  false);
  }
  if (auto ch = channels.find(c.channel); ch != channels.end())
    ch->second.shared->record(c.target.host, c.target.port, true, "");
  c.phase = Phase::kRelay;
  c.deadline = Clock::time_point::max();
  up->push_front(c.pending);
  std::string().swap(c.pending);
  down->push_front(c.greeting);
  std::string().swap(c.greeting);
  c.up.emplace(std::move(*up));
  c.down.emplace(std::move(*down));
  set_interest(c);
  relay(c, EPOLLIN | EPOLLOUT, EPOLLIN | EPOLLOUT);
}

void ProxyCore::refuse(Conn& c, int http_status, std::string_view reason, uint8_t socks_code,
                       std::string why, bool record) {
  if (auto ch = channels.find(c.channel); record && ch != channels.end())
    ch->second.shared->record(c.target.host, c.target.port, false, why);
  if (c.upstream) {
    if (c.upstream_registered) ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.upstream.get(), nullptr);
    c.upstream.reset();
    c.upstream_registered = false;
  }
  c.answer =
      c.kind == Kind::kSocks ? socks_reply(socks_code) : http_answer(http_status, reason, why);
  c.answer_sent = 0;
  c.phase = Phase::kAnswering;
  c.deadline = Clock::now() + kAnswerTimeout;
  send_answer(c);
}

void ProxyCore::send_answer(Conn& c) {
  while (c.answer_sent < c.answer.size()) {
    ssize_t n = ::send(c.client.get(), c.answer.data() + c.answer_sent,
                       c.answer.size() - c.answer_sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.answer_sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return set_interest(c);
    break;
  }
  close_conn(c.id);
}

// Readiness is edge-triggered while relaying: each side's pump moves until the socket or the
// pipe has nothing more (relay_pipe.h), and only the pipes a readiness concerns are pumped.
void ProxyCore::relay(Conn& c, uint32_t client_ev, uint32_t upstream_ev) {
  constexpr uint32_t kIn = EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP;
  constexpr uint32_t kOut = EPOLLOUT | EPOLLHUP | EPOLLERR;
  const int client = c.client.get(), upstream = c.upstream.get();
  if ((client_ev & kIn) || (upstream_ev & kOut)) {
    if (!c.up->pump(client, upstream)) return close_conn(c.id);
  }
  if ((upstream_ev & kIn) || (client_ev & kOut)) {
    if (!c.down->pump(upstream, client)) return close_conn(c.id);
  }
  if (c.up->finished() && c.down->finished()) return close_conn(c.id);
}

void ProxyCore::set_interest(Conn& c) {
  uint32_t client = 0, upstream = 0;
  switch (c.phase) {
    case Phase::kHandover:
    case Phase::kHead:
      client = EPOLLIN | EPOLLRDHUP;
      break;
    case Phase::kDeciding:
    case Phase::kResolving:
      client = EPOLLRDHUP;
      break;
    case Phase::kConnecting:
      client = EPOLLRDHUP;
      upstream = EPOLLOUT;
      break;
    case Phase::kAnswering:
      client = EPOLLOUT;
      break;
    case Phase::kRelay:
      client = upstream = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      break;
  }
  if (client != c.client_events) {
    c.client_events = client;
    watch(c.client.get(), tag(c.id, kClient), client, false);
  }
  if (c.upstream && upstream != c.upstream_events) {
    c.upstream_events = upstream;
    watch(c.upstream.get(), tag(c.id, kUpstream), upstream, !c.upstream_registered);
    c.upstream_registered = true;
  }
}

// --- Channel ---

Channel::~Channel() { close(); }

std::vector<HostRecord> Channel::hosts() const {
  std::lock_guard lock(shared_->mu);
  return shared_->hosts;
}

size_t Channel::open_connections() const { return shared_->open.load(); }

void Channel::close() {
  if (closed_) return;
  closed_ = true;
  if (auto core = core_.lock()) core->post([id = id_](ProxyCore& self) { self.close_channel(id); });
}

// --- Proxy ---

Result<std::unique_ptr<Proxy>> Proxy::start(ProxyOptions options) {
  auto core = std::make_shared<ProxyCore>();
  if (!options.resolve) options.resolve = system_resolver();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return fail_text("egress proxy: epoll_create1: " + os_text(errno));
  core->epoll.reset(ep);
  auto wake = runtime::WakeFd::make();
  if (!wake) return fail(std::move(wake.error()).context("egress proxy"));
  core->wake.emplace(std::move(*wake));
  core->watch(core->wake->fd(), tag(0, kWake), EPOLLIN, true);
  core->resolver = std::make_unique<ResolverPool>(options.resolve, options.resolver_threads);
  if (!core->resolver->running()) return fail_text("egress proxy: no resolver thread could start");
  core->options = std::move(options);
  auto thread = runtime::spawn_thread("egress-proxy", [core] { core->run(); });
  if (!thread) return fail(std::move(thread.error()).context("egress proxy"));
  std::unique_ptr<Proxy> proxy(new Proxy());
  proxy->core_ = core;
  proxy->thread_ = std::move(*thread);
  return proxy;
}

Proxy::~Proxy() {
  {
    std::lock_guard lock(core_->inbox_mu);
    core_->stopping = true;
  }
  core_->wake->signal();
  if (thread_.joinable()) thread_.join();
  core_->resolver.reset();
}

Result<std::unique_ptr<Channel>> Proxy::open_channel(ChannelOptions options) {
  UniqueFd listener;
  uint16_t port = 0;
  if (options.unix_path) {
    std::string path = options.unix_path->string();
    // A path deeper than an address holds (a data root far down) is bound through its folder.
    auto addr = platform::UnixAddress::make(path);
    if (!addr) return fail(std::move(addr.error()).context("proxy listener"));
    listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return fail_text("proxy listener: " + os_text(errno));
    ::unlink(path.c_str());
    // The socket's mode is set after the bind, never through the umask: that is the whole
    // process's, and every thread making a folder or starting a program meanwhile (a session's
    // scratch folder, a runner and the folders it makes) would take 0177 for its own.
    if (::bind(listener.get(), addr->sockaddr(), addr->length()) != 0)
      return fail_text("proxy listener: bind " + path + ": " + os_text(errno));
    const char* bound = reinterpret_cast<const sockaddr_un*>(addr->sockaddr())->sun_path;
    if (::chmod(bound, 0600) != 0) {
      const int chmod_errno = errno;
      ::unlink(path.c_str());
      return fail_text("proxy listener: chmod " + path + ": " + os_text(chmod_errno));
    }
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) return fail_text("proxy listener: " + os_text(errno));
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return fail_text("proxy listener: bind: " + os_text(errno));
    socklen_t len = sizeof addr;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  if (::listen(listener.get(), 1024) != 0)
    return fail_text("proxy listener: listen: " + os_text(errno));

  static std::atomic<uint64_t> next_channel{1};
  std::unique_ptr<Channel> channel(new Channel());
  channel->core_ = core_;
  channel->shared_ = std::make_shared<ChannelShared>();
  channel->id_ = next_channel.fetch_add(1);
  channel->port_ = port;
  channel->unix_path_ = options.unix_path;
  core_->channel_count.fetch_add(1);
  auto state = std::make_shared<ChannelState>();
  state->id = channel->id_;
  state->listener = std::move(listener);
  state->decide = std::move(options.decide);
  state->max_connections = options.max_connections;
  state->session = std::move(options.session);
  state->shared = channel->shared_;
  state->unix_path = options.unix_path;
  state->handover_port = options.handover_port;
  core_->post([state](ProxyCore& self) {
    uint64_t id = state->id;
    ChannelState& ch = self.channels[id] = std::move(*state);
    self.watch(ch.listener.get(), tag(id, kListener), EPOLLIN, true);
  });
  return channel;
}

Proxy::Stats Proxy::stats() const {
  return {core_->channel_count.load(), core_->connection_count.load()};
}

}  // namespace egress

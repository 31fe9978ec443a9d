// The filtering proxy of sandboxed commands against the direct path, on loopback. Three paths:
// "direct" (the client straight to the server: an unfiltered network), "proxy" (the client to
// the host's proxy over TCP, CONNECT, then the server) and "sandbox" (the path a confined
// command's connection takes: the runner's forwarder on a loopback port accepts it and hands it
// over the call's Unix socket to the host's proxy, which relays between it and the server).
//   - a 100 MB download on each path (target: sandbox throughput at least 0.9 of direct);
//   - the same download by curl outside any sandbox: direct, through the proxy's TCP port and
//     through the forwarder, in turns (the proxy's cost to curl, without the sandbox's namespaces);
//   - the same download by curl in a real sandbox (a Bash call through tool_bash, workspace-write):
//     with the network filtered (`network` "ask", the host allowed by name: the runner's
//     forwarder and the host's proxy) against the network unfiltered (`network` true, the
//     unfiltered baseline a user compares with), in pairs whose order alternates: the ratio of
//     each pair (median, worst, spread), the body's rate alone, curl's phases (connected, the
//     request sent, first byte, last byte) and the processor time of curl, the server's thread
//     and the proxy's thread;
//   - the time to first byte of 1,000 small https requests, each on a new connection with a full
//     TLS handshake (libcurl, as a command's client would), the paths in alternation (target: p50
//     added by the sandbox path at most 1 ms);
//   - the memory of the process holding 1,000 open tunnels of the host's proxy (resident set
//     before and after, and descriptors).
// The servers are threads of this program; the name the client asks for resolves through a
// hosts file, as tests do. Arguments: "downloads" runs the downloads alone (for a profile);
// "sandbox [pairs]" curl's downloads in a sandbox alone, 40 pairs unless told.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/egress/proxy.h"
#include "common/egress/resolver.h"
#include "common/egress/sandbox_network.h"
#include "platform/fd.h"
#include "timing.h"
#include "tools/bash_tool.h"
#include "tools/confinement/sandbox_policy.h"
#include "tools/runner/runner_entry.h"
#include "tools/runner/runner_forward.h"
#include "tools/runner/runner_program.h"

namespace {

using Clock = std::chrono::steady_clock;

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4096);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

// Reads until "\r\n\r\n" (the proxy's answer to CONNECT); false when the proxy refused.
bool read_connect_answer(int fd) {
  std::string head;
  char c;
  while (head.size() < 4096 && ::recv(fd, &c, 1, 0) == 1) {
    head += c;
    if (head.ends_with("\r\n\r\n")) return head.starts_with("HTTP/1.1 200");
  }
  return false;
}

// The plain server: the first byte says what the client wants. "B": the bulk download (on a
// thread of its own); "G": the same as an HTTP answer to a GET (curl's); "H": the connection is
// held, threadless, so that the resident set measured is the proxy's.
constexpr size_t kBulk = 100u << 20;
// The processor time of the last bulk answer's thread, in milliseconds.
std::atomic<double> g_server_cpu_ms{0};
void serve(int listener) {
  std::vector<int> held;
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char kind = 0;
    if (::recv(c, &kind, 1, 0) != 1) {
      ::close(c);
      continue;
    }
    if (kind == 'H') {
      held.push_back(c);
      continue;
    }
    std::thread([c, kind] {
      if (kind == 'G') {
        std::string head(1, kind);
        char ch;
        while (!head.ends_with("\r\n\r\n") && head.size() < 65536 && ::recv(c, &ch, 1, 0) == 1)
          head += ch;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBulk) +
                                   "\r\nConnection: close\r\n\r\n";
        send_all(c, answer.data(), answer.size());
      }
      std::vector<char> chunk(1 << 16, 'x');
      for (size_t sent = 0; sent < kBulk; sent += chunk.size())
        send_all(c, chunk.data(), chunk.size());
      g_server_cpu_ms = bench::thread_cpu_ms();  // before the end curl waits for
      ::close(c);
    }).detach();
  }
}

// A self-signed certificate for bench.test and an https server answering every request with a
// two-byte body, one connection at a time (the client sends one request at a time).
struct Tls {
  SSL_CTX* ctx = nullptr;
  std::string cert_pem;
};

Tls make_tls() {
  Tls tls;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("bench.test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, const_cast<char*>("DNS:bench.test"));
  X509_add_ext(x, san, -1);
  X509_EXTENSION_free(san);
  X509_sign(x, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  tls.cert_pem.assign(data, size_t(len));
  BIO_free(bio);
  tls.ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls.ctx, x);
  SSL_CTX_use_PrivateKey(tls.ctx, key);
  SSL_CTX_set_num_tickets(tls.ctx, 0);
  X509_free(x);
  EVP_PKEY_free(key);
  return tls;
}

void serve_https(int listener, SSL_CTX* ctx) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      static const char kAnswer[] =
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, kAnswer, sizeof kAnswer - 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

size_t open_descriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// A connection to the server, directly (proxy 0) or through a proxy's CONNECT.
int open_to_server(uint16_t server, uint16_t proxy) {
  if (proxy == 0) return connect_loopback(server);
  int fd = connect_loopback(proxy);
  if (fd < 0) return -1;
  std::string req = "CONNECT bench.test:" + std::to_string(server) + " HTTP/1.1\r\n\r\n";
  send_all(fd, req.data(), req.size());
  if (!read_connect_answer(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The download's rate; `cpu` gets the processor time the whole process spent on it (server,
// proxy, forwarder and client are its threads): the cost of a path, which a busy machine moves
// far less than the rate.
double download_mb_per_s(uint16_t server, uint16_t proxy, double& cpu) {
  std::vector<char> buf(1 << 16);
  const double cpu_before = cpu_seconds();
  auto start = Clock::now();
  int fd = open_to_server(server, proxy);
  send_all(fd, "B", 1);
  size_t got = 0;
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += size_t(n);
  ::close(fd);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  cpu = cpu_seconds() - cpu_before;
  if (got != kBulk) std::fprintf(stderr, "short download: %zu bytes\n", got);
  return double(got) / (1 << 20) / s;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One https request on a new connection (new TCP, new TLS handshake): milliseconds from the
// start to the answer's first byte, or a negative figure when it failed.
double https_first_byte_ms(CURL* curl, const std::string& url, uint16_t proxy) {
  std::string proxy_url = proxy ? "http://127.0.0.1:" + std::to_string(proxy) : "";
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy_url.c_str());
  if (curl_easy_perform(curl) != CURLE_OK) return -1;
  curl_off_t us = 0;
  curl_easy_getinfo(curl, CURLINFO_STARTTRANSFER_TIME_T, &us);
  return double(us) / 1000.0;
}

struct Path {
  const char* name;
  uint16_t proxy;
};

// The processor time so far of this process's threads named `name` (the proxies' event threads),
// in milliseconds.
double named_thread_cpu_ms(std::string_view name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  double sum = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm != name) continue;
    double ns = 0;
    std::ifstream(task.path() / "schedstat") >> ns;
    sum += ns / 1e6;
  }
  return sum;
}

// curl's download of the server's 100 MB in a Bash call confined at workspace-write, with the
// network filtered (bench.test allowed by name) or not, and its phases as curl timed them. `rate`
// negative when the call failed.
struct SandboxedCurl {
  double rate = -1;  // curl's own figure (MB/s): the size over the whole transfer, connect included
  double connect = 0;      // seconds from curl's start: TCP connected (to the proxy, or the server)
  double pretransfer = 0;  // the request may go: for the proxy, after CONNECT's answer
  double first_byte = 0;   // the answer's first byte
  double total = 0;        // the last byte
  double call = 0;         // the Bash call's wall time (the sandbox's start and end included)
  // Processor time (ms) of the download's three stages: curl (user and system), the server's
  // thread, the proxy's event thread (0 unfiltered).
  double curl_cpu = 0, server_cpu = 0, proxy_cpu = 0;
  // The body's rate alone: from the first byte to the last.
  double body_rate() const {
    return double(kBulk) / (1 << 20) / std::max(total - first_byte, 1e-9);
  }
};

SandboxedCurl sandboxed_curl(const std::string& base, uint16_t server, bool filtered) {
  namespace fs = std::filesystem;
  SandboxedCurl out;
  const fs::path ws = fs::path(base) / "ws", data = fs::path(base) / "data";
  const fs::path scratch = data / "scratch" / "s";
  tools::SandboxSetting setting;
  setting.network = !filtered;
  setting.network_ask = filtered;
  auto runner = tools::build_runner_sandbox("workspace-write", setting, {ws, scratch, data});
  if (!runner) {
    std::fprintf(stderr, "sandbox: %s\n", std::string(runner.error().description()).c_str());
    return out;
  }
  tools::BashExecutionOptions o;
  o.session_id = "bench";
  o.tool_call_id = "call";
  o.command_shell_id = "bash";
  o.timeout_ms = 120000;
  tools::BashExecutionOptions::Sandbox sandbox;
  sandbox.level = "workspace-write";
  sandbox.network = !filtered;
  sandbox.network_ask = filtered;
  sandbox.allowed_hosts = {"bench.test"};
  sandbox.runner = std::move(*runner);
  o.sandbox = std::move(sandbox);
  const std::string p = std::to_string(server);
  // -p: through the proxy by CONNECT, as https goes (without a proxy, it changes nothing).
  const std::string command =
      "curl -sS -p -o /dev/null -w '%{size_download} %{speed_download} %{time_connect} "
      "%{time_pretransfer} %{time_starttransfer} %{time_total}' "
      "--resolve bench.test:" +
      p + ":127.0.0.1 http://bench.test:" + p + "/; echo; times";
  const double proxy_before = named_thread_cpu_ms("egress-proxy");
  const auto start = Clock::now();
  auto r = tools::tool_bash(o, nlohmann::json{{"command", command}}, ws, scratch);
  out.call = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || (*r)["exitCode"] != 0) {
    std::fprintf(stderr, "sandboxed curl failed: %s\n",
                 r ? r->dump().c_str() : (r.error().code + ": " + r.error().message).c_str());
    return out;
  }
  out.proxy_cpu = named_thread_cpu_ms("egress-proxy") - proxy_before;
  out.server_cpu = g_server_cpu_ms;
  // curl's figures, then `times`: the shell's own processor time and its children's (curl's).
  double size = 0, speed = 0, um = 0, us = 0, sm = 0, ss = 0;
  if (std::sscanf((*r)["stdout"].get<std::string>().c_str(),
                  "%lf %lf %lf %lf %lf %lf %*s %*s %lfm%lfs %lfm%lfs", &size, &speed, &out.connect,
                  &out.pretransfer, &out.first_byte, &out.total, &um, &us, &sm, &ss) != 10 ||
      size != double(kBulk))
    return out;
  out.curl_cpu = (um * 60 + us + sm * 60 + ss) * 1e3;
  out.rate = speed / (1 << 20);
  return out;
}

// Pairs of curl's download in a sandbox, filtered and unfiltered in turns (which goes first
// alternates), and what they show: the ratio of each pair, its median and spread, and where the
// time goes in each mode. False when a call failed.
bool sandboxed_downloads(const std::string& base, uint16_t server, int pairs) {
  std::vector<SandboxedCurl> runs[2];
  for (int round = 0; round < pairs; ++round) {
    for (int k = 0; k < 2; ++k) {
      const int filtered = (round + k) % 2;
      SandboxedCurl run = sandboxed_curl(base, server, filtered == 1);
      if (run.rate < 0) return false;
      runs[filtered].push_back(run);
    }
  }
  auto median_of = [](const std::vector<SandboxedCurl>& v, double (*f)(const SandboxedCurl&)) {
    std::vector<double> x;
    for (const SandboxedCurl& r : v) x.push_back(f(r));
    return percentile(x, 0.5);
  };
  std::vector<double> ratio, body_ratio;
  for (int i = 0; i < pairs; ++i) {
    ratio.push_back(runs[1][size_t(i)].rate / runs[0][size_t(i)].rate);
    body_ratio.push_back(runs[1][size_t(i)].body_rate() / runs[0][size_t(i)].body_rate());
  }
  std::printf(
      "curl's 100 MB download in a sandbox (%d pairs, \"ask\" / true in each): ratio median %.2f, "
      "worst %.2f, best %.2f, p10 %.2f, p90 %.2f, pairs at or above 0.90: %d of %d; target >= "
      "0.90\n",
      pairs, percentile(ratio, 0.5), percentile(ratio, 0.0), percentile(ratio, 1.0),
      percentile(ratio, 0.1), percentile(ratio, 0.9),
      int(std::count_if(ratio.begin(), ratio.end(), [](double r) { return r >= 0.9; })), pairs);
  std::printf("  the body alone (first byte to last): ratio median %.2f, worst %.2f\n",
              percentile(body_ratio, 0.5), percentile(body_ratio, 0.0));
  const char* names[2] = {"true", "\"ask\""};
  for (int m = 0; m < 2; ++m) {
    std::printf(
        "  %-5s curl %.0f MB/s, body %.0f MB/s; phases (median ms from curl's start): connect "
        "%.3f, request may go %.3f, first byte %.3f, last byte %.1f; the call %.0f ms\n",
        names[m], median_of(runs[m], [](const SandboxedCurl& r) { return r.rate; }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.body_rate(); }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.connect * 1e3; }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.pretransfer * 1e3; }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.first_byte * 1e3; }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.total * 1e3; }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.call * 1e3; }));
    std::printf(
        "        processor time (median ms): curl %.0f, the server's thread %.0f, the proxy's "
        "thread %.0f\n",
        median_of(runs[m], [](const SandboxedCurl& r) { return r.curl_cpu; }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.server_cpu; }),
        median_of(runs[m], [](const SandboxedCurl& r) { return r.proxy_cpu; }));
  }
  return true;
}

// curl's download outside any sandbox (a process of the host's user, unconfined), straight to the
// server and through the host's proxy on its two ways in (its TCP port by CONNECT, and the
// forwarder's port, handing over to the channel's Unix socket), in turns: what the proxy costs
// curl without the sandbox's namespaces. Negative when curl failed.
double outside_curl_mb_per_s(uint16_t server, uint16_t proxy) {
  const std::string p = std::to_string(server);
  const std::string via = proxy ? "-x http://127.0.0.1:" + std::to_string(proxy) : "";
  const std::string command = "curl -sS -p -o /dev/null -w '%{size_download} %{speed_download}' " +
                              via + " --noproxy '' --resolve bench.test:" + p +
                              ":127.0.0.1 http://bench.test:" + p + "/";
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return -1;
  double size = 0, speed = 0;
  const bool read = std::fscanf(f, "%lf %lf", &size, &speed) == 2;
  ::pclose(f);
  return read && size == double(kBulk) ? speed / (1 << 20) : -1;
}

void outside_downloads(uint16_t server, const Path (&paths)[3], int rounds) {
  std::vector<double> rates[3], ratios[3];
  for (int round = 0; round < rounds; ++round) {
    double r[3];
    for (int k = 0; k < 3; ++k) {
      const int i = (round + k) % 3;
      r[i] = outside_curl_mb_per_s(server, paths[i].proxy);
    }
    if (r[0] < 0 || r[1] < 0 || r[2] < 0) {
      std::printf("curl outside a sandbox: a download failed\n");
      return;
    }
    for (int i = 0; i < 3; ++i) {
      rates[i].push_back(r[i]);
      ratios[i].push_back(r[i] / r[0]);
    }
  }
  std::printf("curl's 100 MB download outside a sandbox (%d rounds): direct %.0f MB/s", rounds,
              percentile(rates[0], 0.5));
  const char* names[3] = {"", "through the proxy's port", "through the forwarder"};
  for (int i = 1; i < 3; ++i)
    std::printf(", %s %.0f MB/s (ratio to direct in each round: median %.2f, worst %.2f)", names[i],
                percentile(rates[i], 0.5), percentile(ratios[i], 0.5), percentile(ratios[i], 0.0));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  tools::run_as_tool_runner_when_asked(argc, argv);
  platform::ignore_sigpipe();  // as the host and the runner do
  char tmpl[] = "/tmp/velt-bench-egress-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/hosts") << "127.0.0.1 bench.test\n";
  uint16_t server = 0, https_server = 0;
  int listener = listen_loopback(server);
  std::thread(serve, listener).detach();
  Tls tls = make_tls();
  int https_listener = listen_loopback(https_server);
  std::thread(serve_https, https_listener, tls.ctx).detach();

  egress::ProxyOptions options;
  options.resolve = egress::hosts_file_resolver(dir + "/hosts", nullptr);
  auto proxy = egress::Proxy::start(options);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().message.c_str());
    return 1;
  }
  egress::ChannelOptions ch;
  ch.max_connections = 2000;
  ch.decide = [](const egress::Target& t, egress::Answer answer) {
    answer({.allow = t.host == "bench.test", .by_name = true, .why = "", .denied = {}});
  };
  auto channel = (*proxy)->open_channel(ch);
  if (!channel) return 1;
  auto forwarder = tools::start_proxy_forwarder(dir + "/proxy.sock", 0);
  if (!forwarder) {
    std::fprintf(stderr, "%s\n", forwarder.error().message.c_str());
    return 1;
  }
  ch.unix_path = dir + "/proxy.sock";
  ch.handover_port = *forwarder;
  auto unix_channel = (*proxy)->open_channel(ch);
  if (!unix_channel) return 1;
  const Path paths[] = {{"direct", 0}, {"proxy", (*channel)->port()}, {"sandbox", *forwarder}};

  // "sandbox [pairs]": curl's downloads in a sandbox alone, as many pairs as asked.
  const bool sandbox_only = argc > 1 && std::string_view(argv[1]) == "sandbox";
  const int pairs = sandbox_only && argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;

  // Downloads in rounds over the three paths, so that load changing meanwhile falls on each.
  std::vector<double> rates[3], cpus[3];
  for (int round = 0; round < (sandbox_only ? 0 : 7); ++round) {
    for (int i = 0; i < 3; ++i) {
      double cpu = 0;
      rates[i].push_back(download_mb_per_s(server, paths[i].proxy, cpu));
      cpus[i].push_back(cpu);
    }
  }
  if (!sandbox_only) {
    double direct_rate = percentile(rates[0], 0.5);
    std::printf("100 MB download (median of 7):");
    for (int i = 0; i < 3; ++i)
      std::printf(" %s %.0f MB/s (%.2f)%s", paths[i].name, percentile(rates[i], 0.5),
                  percentile(rates[i], 0.5) / direct_rate, i < 2 ? "," : "");
    std::printf("; target sandbox >= 0.90 of direct\n");
    std::printf("processor time of a 100 MB download (median):");
    for (int i = 0; i < 3; ++i)
      std::printf(" %s %.0f ms%s", paths[i].name, percentile(cpus[i], 0.5) * 1000,
                  i < 2 ? "," : "\n");
    outside_downloads(server, paths, 15);
  }

  // The same download by curl in a real sandbox, filtered against unfiltered, taking turns.
  if (auto cause = tools::sandbox_unavailable_cause(tools::sandbox_support(), false)) {
    std::printf("curl in a sandbox: sandbox unavailable here: %s\n", cause->c_str());
  } else {
    namespace fs = std::filesystem;
    // Below /var/tmp, as a user's workspace is: the sandbox's /tmp is a private one.
    const std::string base = "/var/tmp/velt-bench-egress-" + std::to_string(::getpid());
    fs::create_directories(base + "/ws");
    fs::create_directories(base + "/data/scratch/s");
    fs::create_directories(base + "/home");
    ::setenv("HOME", (base + "/home").c_str(), 1);
    tools::set_tool_runner_folder(fs::path(VELT_TOOL_RUNNER_BIN).parent_path());
    egress::set_hosts_file_for_tests(dir + "/hosts");
    if (!sandboxed_downloads(base, server, pairs))
      std::printf("curl in a sandbox: a call failed\n");
    fs::remove_all(base);
  }

  // The servers' and forwarder's threads are detached: nothing to tear down but the files.
  auto finish = [&dir] {
    std::remove((dir + "/hosts").c_str());
    std::remove((dir + "/proxy.sock").c_str());
    ::rmdir(dir.c_str());
    std::fflush(stdout);
    _exit(0);
  };
  if (argc > 1 && (std::string_view(argv[1]) == "downloads" || sandbox_only)) finish();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  const std::string url = "https://bench.test:" + std::to_string(https_server) + "/";
  const std::string resolve_entry = "bench.test:" + std::to_string(https_server) + ":127.0.0.1";
  curl_slist* resolve = curl_slist_append(nullptr, resolve_entry.c_str());
  curl_blob ca{tls.cert_pem.data(), tls.cert_pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  std::vector<double> first_byte[3], added[3];
  int failed = 0;
  for (int i = 0; i < 1050; ++i) {
    double t[3];
    for (int p = 0; p < 3; ++p) t[p] = https_first_byte_ms(curl, url, paths[p].proxy);
    if (t[0] < 0 || t[1] < 0 || t[2] < 0) {
      ++failed;
      continue;
    }
    if (i < 50) continue;  // warm-up
    for (int p = 0; p < 3; ++p) {
      first_byte[p].push_back(t[p]);
      added[p].push_back(t[p] - t[0]);
    }
  }
  std::printf("time to first byte, 1,000 https requests on new connections:");
  for (int p = 0; p < 3; ++p)
    std::printf(" %s p50 %.3f ms p99 %.3f ms%s", paths[p].name, percentile(first_byte[p], 0.5),
                percentile(first_byte[p], 0.99), p < 2 ? "," : "");
  std::printf(
      "; added over direct, p50 of the pairs: proxy %.3f ms, sandbox %.3f ms (target <= 1 ms)%s\n",
      percentile(added[1], 0.5), percentile(added[2], 0.5), failed ? " (some failed)" : "");
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);

  long before = rss_kb();
  size_t fds_before = open_descriptors();
  std::vector<int> open;
  for (int i = 0; i < 1000; ++i) {
    int fd = open_to_server(server, (*channel)->port());
    if (fd < 0) break;
    send_all(fd, "H", 1);
    open.push_back(fd);
  }
  while ((*channel)->open_connections() < open.size()) std::this_thread::yield();
  long after = rss_kb();
  size_t fds_after = open_descriptors();
  std::printf(
      "1,000 open proxied connections: %zu open, resident set %ld KB -> %ld KB "
      "(+%ld KB, %.1f KB per connection), descriptors of the process +%zu (the client's and "
      "server's ends included)\n",
      open.size(), before, after, after - before,
      double(after - before) / double(std::max<size_t>(open.size(), 1)), fds_after - fds_before);
  for (int fd : open) ::close(fd);
  finish();
}

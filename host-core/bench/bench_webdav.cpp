// WebDAV transport throughput and per-request cost, each figure next to its baseline in the same
// run and against the same loopback server (Nephele, then Apache mod_dav_fs):
//
//   64 MiB up     put_unconditional of 64 MiB against `curl -T` of the same file
//   64 MiB down   get of that file against a `curl` download thrown away (-o /dev/null)
//                 target: at least 0.8x curl's rate
//   1000 pairs    1,000 put_if_none + get pairs of 2 KiB against a bare libcurl loop on one
//                 easy handle doing the same requests; target: at most 1.2x its time
//
// Rounds alternate ours and the baseline so that load on the machine hits both alike; each
// figure is the best of its rounds. The servers are the test servers of tests/webdav; the
// program says so and ends with status 0 when one cannot start (nothing measured).
#include <curl/curl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/webdav_servers.h"
#include "config_sync/transport/webdav.h"
#include "platform/spawn.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ct = config_sync::transport;

constexpr size_t kBig = 64u << 20;
constexpr int kBigRounds = 3;
constexpr int kPairs = 1000;
constexpr size_t kSmall = 2048;
constexpr int kPairRounds = 3;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs curl with `args` and returns the wall time, or a negative value on failure.
double time_curl(const std::vector<std::string>& args) {
  platform::SpawnOptions opt;
  opt.program = "curl";
  opt.args = {"-s", "-f", "--noproxy", "*", "-H", "Expect:"};
  opt.args.insert(opt.args.end(), args.begin(), args.end());
  const auto t0 = Clock::now();
  auto p = platform::spawn(opt);
  if (!p) return -1;
  int status = 0;
  ::waitpid(p->pid, &status, 0);
  const double s = seconds_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

size_t sink(char*, size_t size, size_t n, void*) { return size * n; }

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// The baseline of the small pairs: one easy handle, blocking curl_easy_perform.
double bare_pairs(const std::string& base, const std::string& prefix, const std::string& body) {
  CURL* e = curl_easy_init();
  curl_slist* put_headers = curl_slist_append(nullptr, "if-none-match: *");
  put_headers = curl_slist_append(put_headers, "Expect:");
  put_headers = curl_slist_append(put_headers, "Content-Type:");
  std::string got;
  const auto t0 = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    const std::string url = base + prefix + std::to_string(i);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, put_headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &got);
    long code = 0;
    if (curl_easy_perform(e) != CURLE_OK ||
        (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code), code / 100 != 2)) {
      std::fprintf(stderr, "bare PUT failed (%ld)\n", code);
      return -1;
    }
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    got.clear();
    if (curl_easy_perform(e) != CURLE_OK || got != body) {
      std::fprintf(stderr, "bare GET failed\n");
      return -1;
    }
  }
  const double s = seconds_since(t0);
  curl_slist_free_all(put_headers);
  curl_easy_cleanup(e);
  return s;
}

double our_pairs(const ct::WebDavTransport& t, const std::string& prefix, const std::string& body) {
  const auto t0 = Clock::now();
  for (int i = 0; i < kPairs; ++i) {
    const std::string path = prefix + std::to_string(i);
    auto put = t.put_if_none(path, body);
    if (!put || !*put) {
      std::fprintf(stderr, "put_if_none failed: %s\n", put ? "existed" : put.error().message.c_str());
      return -1;
    }
    auto got = t.get(path);
    if (!got || !*got || (*got)->body != body) {
      std::fprintf(stderr, "get failed\n");
      return -1;
    }
  }
  return seconds_since(t0);
}

bool bench_server(test_webdav::Kind kind, const char* name) {
  test_files::TempDir dir("velt-bench-webdav");
  std::string why;
  auto server = test_webdav::Server::start(kind, dir.path(), &why);
  if (!server) {
    std::printf("%s: cannot start (%s); nothing measured\n", name, why.c_str());
    return true;
  }
  ct::WebDavConfig c;
  c.endpoint = server->url("/");
  c.allow_insecure_http = true;
  auto t = ct::WebDavTransport::create(c);
  if (!t) return false;

  const std::string big(kBig, 'b');
  const auto file = dir.path() / "big.bin";
  test_files::write(file, big);
  const std::string base = server->url("/");

  double our_up = 1e9, our_down = 1e9, curl_up = 1e9, curl_down = 1e9;
  for (int r = 0; r < kBigRounds; ++r) {
    auto t0 = Clock::now();
    if (!t->put_unconditional("ours.bin", big)) return false;
    our_up = std::min(our_up, seconds_since(t0));
    const double cu = time_curl({"-o", "/dev/null", "-T", file.string(), base + "curl.bin"});
    if (cu < 0) return false;
    curl_up = std::min(curl_up, cu);
    t0 = Clock::now();
    auto got = t->get("ours.bin");
    if (!got || !*got || (*got)->body.size() != kBig) return false;
    our_down = std::min(our_down, seconds_since(t0));
    const double cd = time_curl({"-o", "/dev/null", base + "curl.bin"});
    if (cd < 0) return false;
    curl_down = std::min(curl_down, cd);
  }
  const double mib = double(kBig) / (1 << 20);
  std::printf("%-8s 64 MiB up    ours %7.1f MiB/s  curl -T %7.1f MiB/s  rate %.2fx (target >= 0.8)\n",
              name, mib / our_up, mib / curl_up, curl_up / our_up);
  std::printf("%-8s 64 MiB down  ours %7.1f MiB/s  curl    %7.1f MiB/s  rate %.2fx (target >= 0.8)\n",
              name, mib / our_down, mib / curl_down, curl_down / our_down);

  const std::string small(kSmall, 's');
  if (!t->ensure_collection("o").has_value()) return false;
  if (!t->ensure_collection("b").has_value()) return false;
  double ours = 1e9, bare = 1e9;
  for (int r = 0; r < kPairRounds; ++r) {
    const std::string round = std::to_string(r);
    if (!t->ensure_collection("o/" + round) || !t->ensure_collection("b/" + round)) return false;
    const double o = our_pairs(*t, "o/" + round + "/", small);
    const double b = bare_pairs(base, "b/" + round + "/", small);
    if (o < 0 || b < 0) return false;
    ours = std::min(ours, o);
    bare = std::min(bare, b);
  }
  std::printf("%-8s 1000 pairs   ours %7.1f ms      bare libcurl %7.1f ms  time %.2fx (target <= 1.2)\n",
              name, ours * 1000, bare * 1000, ours / bare);
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also into a pipe
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool ok = bench_server(test_webdav::Kind::kNephele, "Nephele");
  ok = bench_server(test_webdav::Kind::kApache, "Apache") && ok;
  if (!ok) {
    std::fprintf(stderr, "bench_webdav: a request failed\n");
    return 1;
  }
  return 0;
}

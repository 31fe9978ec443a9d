// Downloads over curl and the built-in HTTP client, against servers the tests start on
// 127.0.0.1 (the Python market server over HTTP and over TLS, and the scripted C++ server).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/env.h"
#include "common/files.h"
#include "common/procs.h"
#include "common/scripted_http.h"
#include "common/wait.h"
#include "market_server.h"
#include "plugins/install/download.h"
#include "plugins/install/plain_http.h"
#include "plugins/install/scratch.h"
#include "common/network_proxy.h"
#include "text/base64.h"

namespace download_test {

namespace {

namespace fs = std::filesystem;
using plugins::install::DownloadRequest;
using plugins::install::download_url;
using plugins::install::download_url_observed;
using plugins::progress::DownloadReport;
using plugins::progress::InstallPhase;
using plugins::progress::InstallProgress;

constexpr uint64_t kLimit = 52'428'800;

// Records events; asks to stop once `stop_after_bytes` have been reported (or when told).
class RecordingObserver : public plugins::progress::InstallObserver {
 public:
  void progress(InstallProgress event) override {
    std::lock_guard lock(mu_);
    if (stop_after_bytes_ && event.received_bytes >= *stop_after_bytes_) cancel = true;
    events_.push_back(std::move(event));
  }
  bool cancelled() override { return cancel.load(); }
  std::vector<InstallProgress> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void stop_after(uint64_t bytes) { stop_after_bytes_ = bytes; }
  std::atomic<bool> cancel{false};

 private:
  mutable std::mutex mu_;
  std::vector<InstallProgress> events_;
  std::optional<uint64_t> stop_after_bytes_;
};

std::vector<pid_t> curl_children() {
  const pid_t self = ::getpid();
  return test_procs::live_processes([self](const test_procs::ProcStat& st) {
    if (st.ppid != self) return false;
    std::ifstream comm("/proc/" + std::to_string(st.pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "curl";
  });
}

std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t files_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir))
    n += e.path().filename().string().starts_with("velt-download-") ? 1 : 0;
  return n;
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test_files::TempDir("velt-market-certs");
    have_certs_ = market_test::make_test_certificate(certs_->path());
    ca_bundle_ = new test_env::EnvGuard("CURL_CA_BUNDLE", (certs_->path() / "cert.pem").string());
    http_ = new market_test::MarketServer({});
    if (have_certs_) https_ = new market_test::MarketServer({.tls_dir = certs_->path(), .root = std::nullopt});
  }
  static void TearDownTestSuite() {
    delete https_;
    delete http_;
    delete ca_bundle_;
    delete certs_;
  }

  void SetUp() override {
    ASSERT_TRUE(http_->ok()) << "python3 market server did not start";
    fs::create_directories(scratch_dir());
    tmpdir_ = std::make_unique<test_env::EnvGuard>("TMPDIR", scratch_dir().string());
    network_proxy::reset_for_tests();
  }
  void TearDown() override { network_proxy::reset_for_tests(); }

  // Both servers, for the cases that run over each.
  std::vector<const market_test::MarketServer*> servers() const {
    std::vector<const market_test::MarketServer*> out{http_};
    if (https_ && https_->ok()) out.push_back(https_);
    return out;
  }

  fs::path scratch_dir() const { return dir_ / "scratch"; }

  Result<std::string> fetch(const std::string& url, std::optional<std::string> source = {},
                            uint64_t announced = 0, RecordingObserver* observer = nullptr) {
    RecordingObserver silent;
    RecordingObserver& obs = observer ? *observer : silent;
    DownloadReport report(obs, "demo.x", "1.0.0");
    DownloadRequest request{.url = url, .source_url = std::move(source),
                            .announced_size = announced};
    return download_url_observed(request, report);
  }

  static inline test_files::TempDir* certs_ = nullptr;
  static inline bool have_certs_ = false;
  static inline test_env::EnvGuard* ca_bundle_ = nullptr;
  static inline market_test::MarketServer* http_ = nullptr;
  static inline market_test::MarketServer* https_ = nullptr;
  test_files::TempDir dir_;
  std::unique_ptr<test_env::EnvGuard> tmpdir_;
};

TEST_F(DownloadTest, TlsServerIsAvailable) {
  ASSERT_TRUE(have_certs_) << "openssl could not make a test certificate";
  ASSERT_TRUE(https_ && https_->ok());
  auto body = fetch(https_->url("/bytes/5"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "aaaaa");
}

TEST_F(DownloadTest, ErrorStatusFailsOverHttpsAndReturnsThePageOverHttp) {
  for (const auto* server : servers()) {
    SCOPED_TRACE(server->url("/"));
    const std::string url = server->url("/status/404");
    auto body = fetch(url);
    if (url.starts_with("https://")) {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().message.starts_with("PLUGIN_NETWORK: curl failed for " + url + ": "))
          << body.error().message;
      EXPECT_NE(body.error().message.find("404"), std::string::npos) << body.error().message;
    } else {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, "status 404 page");
    }
  }
  EXPECT_EQ(files_in(scratch_dir()), 0u);
}

TEST_F(DownloadTest, RedirectToAnotherHostIsRefusedForAPackageAndFollowedForACatalogue) {
  for (const auto* server : servers()) {
    SCOPED_TRACE(server->url("/"));
    const std::string target = server->url("/bytes/10", "localhost");
    const std::string url = server->url("/redirect?to=" + target);
    auto refused = fetch(url, server->url("/catalog.json"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "PLUGIN_MARKET_UNTRUSTED_HOST: localhost is not an allowed package host");
    auto followed = fetch(url);
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(*followed, std::string(10, 'a'));
  }
  EXPECT_EQ(files_in(scratch_dir()), 0u);
}

TEST_F(DownloadTest, HttpsPackageRefusesARedirectToPlainHttp) {
  ASSERT_TRUE(https_ && https_->ok());
  const std::string url = https_->url("/redirect?to=" + http_->url("/bytes/10"));
  auto refused = fetch(url, https_->url("/catalog.json"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("PLUGIN_NETWORK: curl failed for " + url))
      << refused.error().message;
  auto followed = fetch(url);
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->size(), 10u);
}

TEST_F(DownloadTest, SizeLimitHoldsForAnnouncedAndUnannouncedBodies) {
  struct Case {
    std::string path;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"/bytes/" + std::to_string(kLimit), true},
      {"/bytes/" + std::to_string(kLimit + 1), false},
      {"/chunked/" + std::to_string(kLimit), true},
      {"/chunked/" + std::to_string(kLimit + 1), false},
  };
  for (const auto* server : servers()) {
    for (const Case& c : cases) {
      const std::string url = server->url(c.path);
      SCOPED_TRACE(url);
      auto body = fetch(url);
      if (c.accepted) {
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(body->size(), kLimit);
        continue;
      }
      ASSERT_FALSE(body);
      const std::string& message = body.error().message;
      if (url.starts_with("https://") && c.path.starts_with("/bytes/")) {
        // A size the server announces is refused by curl itself.
        EXPECT_TRUE(message.starts_with("PLUGIN_NETWORK: curl failed for " + url)) << message;
      } else {
        EXPECT_EQ(message, "PLUGIN_INVALID: package exceeds 50MB limit");
      }
    }
  }
  EXPECT_EQ(files_in(scratch_dir()), 0u);
}

TEST_F(DownloadTest, ProgressReportsTheGrowingFileThenTheFinalSize) {
  for (const auto* server : servers()) {
    SCOPED_TRACE(server->url("/"));
    constexpr uint64_t kSize = 16384 * 20;
    RecordingObserver observer;
    auto body = fetch(server->url("/slow/" + std::to_string(kSize)), {}, kSize + 100, &observer);
    ASSERT_TRUE(body) << body.error().message;
    const auto events = observer.events();
    ASSERT_GE(events.size(), 3u);
    uint64_t last = 0;
    bool saw_partial = false;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].phase, InstallPhase::Download);
      EXPECT_EQ(events[i].total_bytes, kSize + 100);
      EXPECT_GE(events[i].received_bytes, last);
      last = events[i].received_bytes;
      saw_partial = saw_partial || (last > 0 && last < kSize);
    }
    EXPECT_TRUE(saw_partial);
    EXPECT_EQ(events.back().received_bytes, kSize);
    EXPECT_EQ(events.back().total_bytes, kSize + 100);
    EXPECT_EQ(events.back().plugin_id, "demo.x");
  }
}

TEST_F(DownloadTest, CancellingMidDownloadKillsCurlAndRemovesTheScratchFile) {
  for (const auto* server : servers()) {
    SCOPED_TRACE(server->url("/"));
    RecordingObserver observer;
    observer.stop_after(1);
    auto body = fetch(server->url("/hold"), {}, 0, &observer);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "PLUGIN_CANCELLED: the install was cancelled");
    // The tick that saw the flag is the last one: no event after the one that set it.
    const auto events = observer.events();
    ASSERT_FALSE(events.empty());
    EXPECT_GE(events.back().received_bytes, 1u);
    EXPECT_TRUE(curl_children().empty());
    EXPECT_EQ(files_in(scratch_dir()), 0u);
  }
}

TEST_F(DownloadTest, ACancelledInstallNeverStartsCurl) {
  RecordingObserver observer;
  observer.cancel = true;
  auto body = fetch(http_->url("/bytes/1"), {}, 0, &observer);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "PLUGIN_CANCELLED: the install was cancelled");
  EXPECT_TRUE(observer.events().empty());
}

TEST_F(DownloadTest, ProxyPasswordReachesCurlOnItsInputNotItsCommandLine) {
  test_http::ScriptedServer proxy([](const test_http::Recorded&) { return test_http::Reply::hang(); });
  ASSERT_TRUE(proxy.ok());
  nlohmann::json settings = {{"networkProxy",
                              {{"mode", "custom"},
                               {"url", "http://user:s3cret-pass@127.0.0.1:" +
                                           std::to_string(proxy.port())},
                               {"bypass", "nothing.invalid"}}}};
  network_proxy::apply_from_settings(&settings);

  RecordingObserver observer;
  Result<std::string> body = fail_text("not run");
  std::thread worker([&] { body = fetch(http_->url("/bytes/3"), {}, 0, &observer); });
  ASSERT_EVENTUALLY(proxy.hanging() >= 1);
  const auto curls = curl_children();
  ASSERT_EQ(curls.size(), 1u);
  const std::string cmdline = cmdline_of(curls.front());
  observer.cancel = true;
  worker.join();

  EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(std::string("--config\0-", 10)), std::string::npos);
  const auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, http_->url("/bytes/3"));
  EXPECT_EQ(requests[0].header("proxy-authorization"),
            "Basic " + text::base64_encode("user:s3cret-pass"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "PLUGIN_CANCELLED: the install was cancelled");
}

// A stand-in curl that records its arguments and input and fails, to check what the host
// hands the real one.
class FakeCurl {
 public:
  explicit FakeCurl(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir / "bin");
    test_files::write(dir / "bin" / "curl",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                          (dir / "args").string() + "'\ncat > '" + (dir / "stdin").string() +
                          "'\necho 'curl: (7) fake' >&2\nexit 7\n");
    fs::permissions(dir / "bin" / "curl", fs::perms::owner_all);
    path_ = std::make_unique<test_env::EnvGuard>("PATH", (dir / "bin").string() + ":/usr/bin:/bin");
  }
  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "args");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string input() const { return test_files::read(dir_ / "stdin"); }

 private:
  fs::path dir_;
  std::unique_ptr<test_env::EnvGuard> path_;
};

TEST_F(DownloadTest, CurlGetsTheUrlAfterDoubleDashAndAProtocolLimit) {
  FakeCurl curl(dir_ / "fake");
  nlohmann::json settings = {
      {"networkProxy", {{"mode", "custom"}, {"url", "http://u:pw@127.0.0.1:9"}, {"bypass", "x"}}}};
  network_proxy::apply_from_settings(&settings);
  struct Case {
    std::string url;
    std::optional<std::string> source;
    std::string protocols;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:1/p.tarnplug", "https://127.0.0.1:1/catalog.json", "=https",
       "PLUGIN_NETWORK: curl failed for https://127.0.0.1:1/p.tarnplug: curl: (7) fake"},
      {"https://127.0.0.1:1/catalog.json", std::nullopt, "=http,https",
       "PLUGIN_NETWORK: curl failed for https://127.0.0.1:1/catalog.json: curl: (7) fake"},
      {"-K/etc/passwd", std::nullopt, "=http,https",
       "PLUGIN_NETWORK: unsupported marketplace url: -K/etc/passwd"},
      {"ftp://127.0.0.1:1/x", std::nullopt, "=http,https",
       "PLUGIN_NETWORK: unsupported marketplace url: ftp://127.0.0.1:1/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto body = fetch(c.url, c.source);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, c.error);
    const auto args = curl.args();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--");
    EXPECT_EQ(args.back(), c.url);
    const auto proto = std::find(args.begin(), args.end(), "--proto");
    ASSERT_NE(proto, args.end());
    EXPECT_EQ(*(proto + 1), c.protocols);
    const auto redir = std::find(args.begin(), args.end(), "--proto-redir");
    ASSERT_NE(redir, args.end());
    EXPECT_EQ(*(redir + 1), c.protocols);
    const auto config = std::find(args.begin(), args.end(), "--config");
    ASSERT_NE(config, args.end());
    EXPECT_EQ(*(config + 1), "-");
    for (const auto& a : args) EXPECT_EQ(a.find("pw@"), std::string::npos) << a;
    EXPECT_EQ(curl.input(), network_proxy::curl_proxy_config());
    EXPECT_NE(curl.input().find("u:pw@127.0.0.1:9"), std::string::npos);
  }
}

TEST_F(DownloadTest, WithoutCurlPlainHttpUsesTheBuiltInClient) {
  test_files::TempDir empty;
  test_env::EnvGuard path("PATH", empty.path().string());
  auto body = fetch(http_->url("/bytes/7"));
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "aaaaaaa");
  auto https = fetch("https://127.0.0.1:1/x");
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().message, "PLUGIN_NETWORK: curl is required to fetch https marketplace urls");
  auto other = fetch("gopher://127.0.0.1:1/x");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "PLUGIN_NETWORK: unsupported marketplace url: gopher://127.0.0.1:1/x");
}

TEST_F(DownloadTest, BuiltInClientSendsTheHostAloneAndKeepsChunkFraming) {
  test_files::TempDir empty;
  test_env::EnvGuard path("PATH", empty.path().string());
  test_http::ScriptedServer server([](const test_http::Recorded&) {
    test_http::Reply r = test_http::Reply::with_body(200, "5\r\nhello\r\n0\r\n\r\n");
    r.kind = test_http::Reply::Kind::kUndeclared;
    r.header("Transfer-Encoding", "chunked");
    return r;
  });
  ASSERT_TRUE(server.ok());
  const std::string url = "http://localhost:" + std::to_string(server.port());
  auto body = fetch(url);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "5\r\nhello\r\n0\r\n\r\n");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/");
  EXPECT_EQ(requests[0].header("host"), "localhost");
  EXPECT_EQ(requests[0].header("user-agent"), "velt-host-core");
  EXPECT_EQ(requests[0].header("connection"), "close");
}

TEST_F(DownloadTest, BuiltInClientStopsPastTheLimitAndRefusesControlCharacters) {
  test_files::TempDir empty;
  test_env::EnvGuard path("PATH", empty.path().string());
  test_http::ScriptedServer server([](const test_http::Recorded& rq) {
    const uint64_t size = rq.target == "/big" ? kLimit + 1 : kLimit;
    test_http::Reply r = test_http::Reply::with_body(200, std::string(size, 'b'));
    r.kind = test_http::Reply::Kind::kUndeclared;
    return r;
  });
  ASSERT_TRUE(server.ok());
  auto big = fetch(server.url("/big"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "PLUGIN_INVALID: package exceeds 50MB limit");
  auto exact = fetch(server.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), kLimit);

  const size_t before = server.request_count();
  const std::string injected = server.url("/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b");
  auto refused = fetch(injected);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "PLUGIN_NETWORK: unsupported marketplace url: " + injected);
  EXPECT_EQ(server.request_count(), before);
}

// A server that answers part of a response and then nothing more, or nothing at all, holds the
// built-in client until its total time limit (lowered here), not per read: the download then fails
// as a time-out, naming what of the body came.
TEST_F(DownloadTest, BuiltInClientGivesUpAfterItsTotalTimeLimit) {
  using plugins::install::kPlainHttpTimeLimit;
  using plugins::install::set_plain_http_time_limit_for_tests;
  test_files::TempDir empty;
  test_env::EnvGuard path("PATH", empty.path().string());
  test_http::ScriptedServer server([](const test_http::Recorded& rq) {
    if (rq.target == "/silent") return test_http::Reply::hang();
    test_http::Reply r = test_http::Reply::with_body(200, "12345");
    if (rq.target == "/part") {
      r.declared_length = 100;
      r.hang_after = true;
    } else {
      r.close_after = true;
    }
    return r;
  });
  ASSERT_TRUE(server.ok());
  // Restored however the test ends, so no later test of the program runs with the lowered limit.
  struct LimitGuard {
    LimitGuard() { set_plain_http_time_limit_for_tests(std::chrono::milliseconds(400)); }
    ~LimitGuard() { set_plain_http_time_limit_for_tests(kPlainHttpTimeLimit); }
  } lowered;
  struct Case {
    const char* target;
    const char* error;  // after "PLUGIN_NETWORK: download timed out for <url>: "; null: success
  };
  for (const Case& c : {
           Case{"/silent", "operation timed out after 400 milliseconds with 0 bytes received"},
           Case{"/part", "operation timed out after 400 milliseconds with 5 bytes received"},
           Case{"/whole", nullptr},
       }) {
    const std::string url = server.url(c.target);
    const auto started = std::chrono::steady_clock::now();
    auto body = fetch(url);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.error == nullptr) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, "12345");
      continue;
    }
    ASSERT_FALSE(body) << c.target;
    EXPECT_EQ(body.error().message,
              "PLUGIN_NETWORK: download timed out for " + url + ": " + c.error);
    EXPECT_GE(took, std::chrono::milliseconds(400)) << c.target;
    EXPECT_LT(took, std::chrono::seconds(5)) << c.target;
  }
}

TEST(PlainHttpUrl, SplitsHostPortAndPath) {
  struct Case {
    std::string url;
    plugins::install::PlainHttpTarget want;
  };
  const std::vector<Case> cases = {
      {"http://example.test:8080", {"example.test", 8080, "/"}},
      {"http://example.test:8080/", {"example.test", 8080, "/"}},
      {"http://example.test/a/b?c=d", {"example.test", 80, "/a/b?c=d"}},
      {"http://example.test:abc/x", {"example.test", 80, "/x"}},
      {"http://example.test:+81/x", {"example.test", 81, "/x"}},
      {"http://example.test:81:82/x", {"example.test", 81, "/x"}},
      {"http://example.test:70000/x", {"example.test", 80, "/x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(plugins::install::parse_plain_http_url(c.url), c.want);
  }
}

TEST_F(DownloadTest, LocalUrlsReadTheFileAndNameTheMissingPath) {
  test_files::write(dir_ / "pkg.bin", "local bytes");
  RecordingObserver observer;
  observer.cancel = true;  // a local read is never cancelled
  auto body = fetch("file://" + (dir_ / "pkg.bin").string(), {}, 100, &observer);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "local bytes");
  ASSERT_EQ(observer.events().size(), 1u);
  EXPECT_EQ(observer.events()[0].received_bytes, 11u);
  EXPECT_EQ(observer.events()[0].total_bytes, 100u);
  const std::string missing = (dir_ / "missing.bin").string();
  auto gone = download_url("file://" + missing);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "read local url " + missing);
}

TEST_F(DownloadTest, ScratchFilesAreCreatedPrivateAndNeverThroughAPlantedLink) {
  test_files::write(dir_ / "victim", "keep");
  const fs::path planted = scratch_dir() / "velt-download-planted.bin";
  fs::create_symlink(dir_ / "victim", planted);
  const fs::path next = scratch_dir() / "velt-download-next.bin";
  int calls = 0;
  fs::path made;
  {
    auto file = plugins::install::create_scratch_file([&] { return calls++ == 0 ? planted : next; });
    ASSERT_TRUE(file) << file.error().message;
    made = file->path();
    EXPECT_EQ(made, next);
    struct stat st;
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(platform::write_all(file->fd(), "scratch"));
  }
  EXPECT_FALSE(fs::exists(made));
  EXPECT_EQ(test_files::read(dir_ / "victim"), "keep");
  EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(DownloadTest, ScratchNamesCarryTheProcessAndASequence) {
  const fs::path a = plugins::install::download_scratch_path();
  const fs::path b = plugins::install::download_scratch_path();
  EXPECT_EQ(a.parent_path(), scratch_dir());
  const std::string prefix = "velt-download-" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.filename().string().starts_with(prefix));
  ASSERT_TRUE(b.filename().string().starts_with(prefix));
  const uint64_t seq_a = std::stoull(a.filename().string().substr(prefix.size()));
  const uint64_t seq_b = std::stoull(b.filename().string().substr(prefix.size()));
  EXPECT_EQ(seq_b, seq_a + 1);
  EXPECT_TRUE(a.filename().string().ends_with(".bin"));
}

}  // namespace

}  // namespace download_test

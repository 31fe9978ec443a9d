// The remote layout's cost over the bare HTTP it needs: one revision of 1,000 entities with
// 1,000 resources of 2 KiB, against the same loopback server, next to a bare libcurl loop on one
// easy handle making the same number and kinds of requests with the same body sizes (without
// sealing, JSON or checks):
//
//   upload+publish  upload_snapshot then publish_head (strict: If-None-Match PUT and read-back
//                   GET per file, then the head), each round into a vault of its own;
//                   on Apache also the append-only discipline (GET, PUT, GET per resource, the
//                   revision PUT and GET, the device head PUT and GET)
//   read            read_remote_revision of that revision (the manifest and 1,000 objects)
//   target: at most 1.3x the bare loop's time
//
// Rounds alternate ours and the bare loop (bench/timing.h), so that load on the machine falls
// on both alike; the figures are the p50 of the rounds. The servers are the test servers of
// tests/webdav; the program says so and ends with status 0 when one cannot start.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "timing.h"
#include "common/files.h"
#include "common/webdav_servers.h"
#include "config_sync/crypto.h"
#include "config_sync/domains.h"
#include "config_sync/engine/remote.h"
#include "config_sync/engine/remote_append_only.h"
#include "config_sync/transport/webdav.h"

namespace {

namespace cr = config_sync::engine::remote;
namespace ce = config_sync::engine;
namespace cd = config_sync::domains;
namespace ct = config_sync::transport;

constexpr int kEntities = 1000;
constexpr size_t kResourceBytes = 2048;
// Rounds per figure; VELT_BENCH_ROUNDS overrides (a loaded machine makes each round slow).
int rounds() {
  const char* v = std::getenv("VELT_BENCH_ROUNDS");
  const int n = v ? std::atoi(v) : 5;
  return n > 0 ? n : 5;
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// One request of the bare loop.
struct Step {
  enum Kind { kGet, kGetMaybeMissing, kPutIfNone, kPut } kind;
  std::string url;
  size_t body_bytes = 0;
};

class BareLoop {
 public:
  BareLoop() : e_(curl_easy_init()) {
    none_ = curl_slist_append(nullptr, "if-none-match: *");
    none_ = curl_slist_append(none_, "Expect:");
    none_ = curl_slist_append(none_, "Content-Type:");
    plain_ = curl_slist_append(nullptr, "Expect:");
    plain_ = curl_slist_append(plain_, "Content-Type:");
    body_.assign(4u << 20, 'b');
  }
  ~BareLoop() {
    curl_slist_free_all(none_);
    curl_slist_free_all(plain_);
    curl_easy_cleanup(e_);
  }

  bool run(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      got_.clear();
      curl_easy_setopt(e_, CURLOPT_URL, s.url.c_str());
      curl_easy_setopt(e_, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(e_, CURLOPT_WRITEDATA, &got_);
      if (s.kind == Step::kGet || s.kind == Step::kGetMaybeMissing) {
        curl_easy_setopt(e_, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e_, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(e_, CURLOPT_HTTPHEADER, nullptr);
      } else {
        curl_easy_setopt(e_, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(e_, CURLOPT_POSTFIELDS, body_.data());
        curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(s.body_bytes));
        curl_easy_setopt(e_, CURLOPT_HTTPHEADER, s.kind == Step::kPutIfNone ? none_ : plain_);
      }
      long code = 0;
      if (curl_easy_perform(e_) != CURLE_OK) return false;
      curl_easy_getinfo(e_, CURLINFO_RESPONSE_CODE, &code);
      const bool ok = code / 100 == 2 || (s.kind == Step::kGetMaybeMissing && code == 404);
      if (!ok) {
        std::fprintf(stderr, "bare request failed (%ld) %s\n", code, s.url.c_str());
        return false;
      }
    }
    return true;
  }

 private:
  CURL* e_;
  curl_slist* none_;
  curl_slist* plain_;
  std::string body_;
  std::string got_;
};

cd::LocalSnapshot make_snapshot(const config_sync::crypto::Key& key) {
  cd::LocalSnapshot s;
  std::vector<cd::PortableEntity> entities;
  std::string data(kResourceBytes, '\0');
  uint32_t x = 12345;
  for (int i = 0; i < kEntities; ++i) {
    for (char& c : data) {
      x = x * 1103515245u + 12345u;
      c = char(x >> 24);
    }
    const std::string id = config_sync::crypto::object_id(key, data);
    s.resources.emplace(id, std::vector<uint8_t>(data.begin(), data.end()));
    json::Value payload{{"name", "skill-" + std::to_string(i)},
                        {"description", "A skill used by the remote layout benchmark"},
                        {"enabled", true}};
    entities.push_back(cd::entity("skills", "skill-" + std::to_string(i), "Skill " + std::to_string(i),
                                  std::move(payload), false, false, false, {id}));
  }
  cd::sort_by_entity_key(entities);
  s.manifest.revision_id = "3f6c1e2a-9b8d-4c7e-a1f0-5d4c3b2a1908";
  s.manifest.created_at = "2026-12-14T02:00:00+00:00";
  s.manifest.entities = std::move(entities);
  for (const auto& [id, bytes] : s.resources) s.manifest.resource_ids.push_back(id);
  return s;
}

ce::StoredConfig config_for(int round, ce::RemoteMode mode) {
  ce::StoredConfig c;
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", round);
  c.vault_id = id;
  c.device_id = "0b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f";
  c.remote_mode = mode;
  return c;
}

void print(const char* server, const char* what, const std::pair<bench::Timing, bench::Timing>& t) {
  std::printf("%-7s %-22s ours p50 %8.1f ms (cpu %7.1f)  bare libcurl p50 %8.1f ms  time %.2fx (target <= 1.3)\n",
              server, what, t.first.p50, t.first.cpu_p50, t.second.p50, t.first.p50 / t.second.p50);
}

bool bench_server(test_webdav::Kind kind, const char* name, bool with_append_only) {
  test_files::TempDir dir("velt-bench-remote");
  std::string why;
  auto server = test_webdav::Server::start(kind, dir.path(), &why);
  if (!server) {
    std::printf("%s: cannot start (%s); nothing measured\n", name, why.c_str());
    return true;
  }
  ct::WebDavConfig wc;
  wc.endpoint = server->url("/");
  wc.allow_insecure_http = true;
  auto t = ct::WebDavTransport::create(wc);
  if (!t) return false;
  const auto key = [] {
    config_sync::crypto::Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 3);
    return k;
  }();
  const cd::LocalSnapshot snap = make_snapshot(key);
  const config_sync::engine::progress::NoSyncProgress quiet;
  const size_t sealed_extra = config_sync::crypto::kNonceBytes + config_sync::crypto::kTagBytes;
  const size_t manifest_bytes = cr::serialize_json(snap.manifest).size() + sealed_extra;
  const size_t head_bytes = cr::serialize_json(ce::head_for(snap.manifest.revision_id)).size() + sealed_extra;
  const std::string base = server->url("/");

  struct Mode {
    ce::RemoteMode mode;
    const char* label;
  };
  std::vector<Mode> modes = {{ce::RemoteMode::Strict, "upload+publish strict"}};
  if (with_append_only) modes.push_back({ce::RemoteMode::AppendOnly, "upload+publish append"});
  int vault_round = 0;
  for (const Mode& mode : modes) {
    // Every call of either side gets a collection of its own, made before the timing.
    const int calls = rounds() + 1;
    const int first = vault_round;
    for (int i = 0; i < calls; ++i) {
      if (!cr::ensure_remote_collections(*t, config_for(first + i, mode.mode))) return false;
      const std::string bare = "bare-" + std::to_string(first + i);
      if (!t->ensure_collection(bare + "/objects") || !t->ensure_collection(bare + "/revisions") ||
          !t->ensure_collection(bare + "/heads"))
        return false;
    }
    vault_round += calls;
    int ours_next = first, bare_next = first;
    BareLoop loop;
    bool ok = true;
    auto ours = [&] {
      const auto c = config_for(ours_next++, mode.mode);
      if (!cr::upload_snapshot(*t, c, key, snap, quiet)) ok = false;
      if (mode.mode == ce::RemoteMode::Strict) {
        auto pub = cr::publish_head(*t, c, key, ce::head_for(snap.manifest.revision_id), std::nullopt);
        if (!pub || !*pub) ok = false;
      } else if (!cr::publish_append_only_head(*t, c, key, c.device_id, snap.manifest.revision_id)) {
        ok = false;
      }
    };
    auto bare = [&] {
      const std::string prefix = base + "bare-" + std::to_string(bare_next++) + "/";
      std::vector<Step> steps;
      const bool strict = mode.mode == ce::RemoteMode::Strict;
      for (const auto& [id, bytes] : snap.resources) {
        const std::string url = prefix + "objects/" + id;
        if (strict) {
          steps.push_back({Step::kPutIfNone, url, bytes.size() + sealed_extra});
        } else {
          steps.push_back({Step::kGetMaybeMissing, url, 0});
          steps.push_back({Step::kPut, url, bytes.size() + sealed_extra});
        }
        steps.push_back({Step::kGet, url, 0});
      }
      const std::string rev = prefix + "revisions/" + snap.manifest.revision_id;
      steps.push_back({strict ? Step::kPutIfNone : Step::kPut, rev, manifest_bytes});
      steps.push_back({Step::kGet, rev, 0});
      if (strict) {
        steps.push_back({Step::kPutIfNone, prefix + "head", head_bytes});
      } else {
        steps.push_back({Step::kPut, prefix + "heads/device", head_bytes});
        steps.push_back({Step::kGet, prefix + "heads/device", 0});
      }
      if (!loop.run(steps)) ok = false;
    };
    const auto up = bench::time_pair_ms(rounds(), ours, bare);
    if (!ok) {
      std::fprintf(stderr, "%s: %s failed\n", name, mode.label);
      return false;
    }
    print(name, mode.label, up);

    if (mode.mode != ce::RemoteMode::Strict) continue;
    // Reading the revision the first strict round wrote, and the bare files of the first round.
    const auto c = config_for(first, mode.mode);
    auto read_ours = [&] {
      auto got = cr::read_remote_revision(*t, c, key, snap.manifest.revision_id, quiet);
      if (!got || got->resources.size() != snap.resources.size()) ok = false;
    };
    auto read_bare = [&] {
      const std::string prefix = base + "bare-" + std::to_string(first) + "/";
      std::vector<Step> steps;
      steps.push_back({Step::kGet, prefix + "revisions/" + snap.manifest.revision_id, 0});
      for (const auto& [id, bytes] : snap.resources) steps.push_back({Step::kGet, prefix + "objects/" + id, 0});
      if (!loop.run(steps)) ok = false;
    };
    const auto down = bench::time_pair_ms(rounds(), read_ours, read_bare);
    if (!ok) {
      std::fprintf(stderr, "%s: read failed\n", name);
      return false;
    }
    print(name, "read_remote_revision", down);
  }
  return true;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool ok = bench_server(test_webdav::Kind::kNephele, "Nephele", false);
  ok = bench_server(test_webdav::Kind::kApache, "Apache", true) && ok;
  if (!ok) {
    std::fprintf(stderr, "bench_remote: a request failed\n");
    return 1;
  }
  return 0;
}

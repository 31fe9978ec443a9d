// Configuration sync model, each figure next to its baseline in the same run:
//
//   DeriveWrappingKey  derive_wrapping_key at the defaults (Argon2id, 64 MiB, 3 passes, 1 lane)
//                      against the `argon2` command-line program with the same parameters,
//                      timed in alternating rounds so that load on the machine hits both alike;
//                      the counter `ratio` is ours / program (target <= 1.1). The program's
//                      hash must equal ours, which shows the parameters are the same.
//   Seal16MiB          encrypt_with_key over 16 MiB against one bare EVP AES-256-GCM pass into
//                      a reused buffer (target: at least 0.8x the bare rate).
//   ThreeWay           three_way over 1,000 entities per side with 2 KiB payloads, 100 changed on
//                      each side, 20 of them conflicts, and the application entity merged key by
//                      key (target <= 5 ms).
//
// The whole-host figures (two hosts' first syncs against a bare libcurl loop, on the loopback
// servers) are bench_config_sync_hosts.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config_sync/crypto.h"
#include "config_sync/domains.h"
#include "config_sync/kdf.h"
#include "config_sync/merge.h"
#include "json/writer.h"
#include "platform/spawn.h"
#include "serve/allocator.h"
#include "text/base64.h"
#include "text/sha256.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace cs = config_sync;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// --- Argon2id ----------------------------------------------------------------------------------

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::string_view kSalt = "bench-salt-16byt";  // 16 ASCII bytes: the program takes text

// Runs the `argon2` program once; returns its hex hash (empty on failure).
std::string run_argon2_program() {
  platform::SpawnOptions o;
  o.program = "argon2";
  o.args = {std::string(kSalt), "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"};
  o.stdin_mode = platform::Stdio::pipe();
  o.stdout_mode = platform::Stdio::pipe();
  auto child = platform::spawn(o);
  if (!child) return "";
  (void)!::write(child->stdin_pipe.get(), kPassword.data(), kPassword.size());
  child->stdin_pipe.reset();
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(child->stdout_pipe.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

void BM_DeriveWrappingKey(benchmark::State& state) {
  cs::crypto::KdfParameters params = cs::crypto::default_kdf();
  params.salt = text::base64_encode(kSalt);
  std::vector<double> ours, program;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      auto t0 = Clock::now();
      auto key = cs::crypto::derive_wrapping_key(kPassword, params);
      ours.push_back(ms_since(t0));
      if (!key) {
        state.SkipWithError(key.error().message.c_str());
        return;
      }
      t0 = Clock::now();
      const std::string hex = run_argon2_program();
      program.push_back(ms_since(t0));
      if (hex != text::hex_lower(*key)) {
        state.SkipWithError(("argon2 program disagrees or is missing: '" + hex + "'").c_str());
        return;
      }
    }
  }
  state.counters["ours_ms"] = median(ours);
  state.counters["argon2_program_ms"] = median(program);
  state.counters["ratio"] = median(ours) / median(program);
}
BENCHMARK(BM_DeriveWrappingKey)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Sealing -----------------------------------------------------------------------------------

constexpr size_t kSealBytes = 16u << 20;

const std::string& seal_input() {
  static const std::string data = [] {
    std::string d(kSealBytes, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 2654435761u) >> 13);
    return d;
  }();
  return data;
}

void BM_Seal16MiB_EncryptWithKey(benchmark::State& state) {
  cs::crypto::Key key{};
  key.fill(7);
  const std::string& data = seal_input();
  for (auto _ : state) {
    auto sealed = cs::crypto::encrypt_with_key(key, "resource/abc", "vault", data);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSealBytes);
}
BENCHMARK(BM_Seal16MiB_EncryptWithKey)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The baseline: one AES-256-GCM pass through EVP into a buffer that is reused.
void BM_Seal16MiB_BareEvp(benchmark::State& state) {
  unsigned char key[32], iv[12], tag[16];
  std::fill(std::begin(key), std::end(key), 7);
  std::fill(std::begin(iv), std::end(iv), 1);
  const std::string& data = seal_input();
  std::vector<unsigned char> out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSealBytes);
}
BENCHMARK(BM_Seal16MiB_BareEvp)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The same pass into a fresh output buffer each time, as any sealing that returns new bytes
// must allocate one: shows what the allocator adds to the bare pass.
void BM_Seal16MiB_BareEvpFreshBuffer(benchmark::State& state) {
  unsigned char key[32], iv[12], tag[16];
  std::fill(std::begin(key), std::end(key), 7);
  std::fill(std::begin(iv), std::end(iv), 1);
  const std::string& data = seal_input();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    std::unique_ptr<unsigned char[]> out(new unsigned char[data.size() + 28]);
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.get() + 12, &len,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, out.get() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.get());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSealBytes);
}
BENCHMARK(BM_Seal16MiB_BareEvpFreshBuffer)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// --- Three-way merge ---------------------------------------------------------------------------

// About 2 KiB of JSON: nested objects, arrays, numbers and text, varied by `seed`.
json::Value payload(int seed, int version) {
  json::Value p = json::Value::object();
  p["name"] = "Item " + std::to_string(seed);
  p["version"] = version;
  p["enabled"] = seed % 2 == 0;
  p["ratio"] = 0.5 + seed * 0.001;
  json::Value args = json::Value::array();
  for (int i = 0; i < 12; ++i)
    args.push_back("--flag-" + std::to_string(i) + "=value" + std::to_string(seed));
  p["args"] = std::move(args);
  json::Value env = json::Value::object();
  for (int i = 0; i < 10; ++i) {
    env["VARIABLE_" + std::to_string(i)] =
        std::string(40, static_cast<char>('a' + (seed + i) % 26));
  }
  p["env"] = std::move(env);
  p["description"] =
      std::string(1200, static_cast<char>('A' + seed % 26)) + " v" + std::to_string(version);
  return p;
}

struct MergeInput {
  cs::domains::RevisionManifest base, local, remote;
};

const MergeInput& merge_input() {
  static const MergeInput in = [] {
    MergeInput m;
    auto make = [](int i, int version) {
      return cs::domains::entity("mcp", "id:" + std::to_string(100000 + i),
                                 "Server " + std::to_string(i), payload(i, version), false,
                                 i % 7 == 0, i % 5 == 0, {});
    };
    auto app = [](std::string_view theme, double scale, std::string_view language) {
      return cs::domains::entity("application", "application", "Application",
                                 json::Value{{"theme", theme},
                                             {"fontScale", scale},
                                             {"language", language},
                                             {"keybindings", payload(0, 1)}},
                                 false, false, false, {});
    };
    m.base.entities.push_back(app("light", 1.0, "en"));
    m.local.entities.push_back(app("dark", 1.0, "en"));     // theme changed here
    m.remote.entities.push_back(app("light", 1.25, "en"));  // font scale changed there
    for (int i = 1; i < 1000; ++i) {
      m.base.entities.push_back(make(i, 1));
      // Local changes 100 entities (1..100), remote 100 (81..180): 81..100 are 20 conflicts.
      m.local.entities.push_back(make(i, i <= 100 ? 2 : 1));
      m.remote.entities.push_back(make(i, i >= 81 && i <= 180 ? 3 : 1));
    }
    for (auto* man : {&m.base, &m.local, &m.remote}) cs::domains::sort_by_entity_key(man->entities);
    return m;
  }();
  return in;
}

void BM_ThreeWay1000(benchmark::State& state) {
  const MergeInput& in = merge_input();
  size_t entities = 0, conflicts = 0;
  for (auto _ : state) {
    auto res = cs::merge::three_way(&in.base, in.local, &in.remote);
    if (!res) {
      state.SkipWithError(res.error().message.c_str());
      return;
    }
    entities = res->entities.size();
    conflicts = res->conflicts.size();
    benchmark::DoNotOptimize(res);
  }
  state.counters["payload_bytes"] =
      static_cast<double>(json::to_compact(in.base.entities[1].payload).size());
  state.counters["entities"] = static_cast<double>(entities);
  state.counters["conflicts"] = static_cast<double>(conflicts);
}
BENCHMARK(BM_ThreeWay1000)->Unit(benchmark::kMillisecond);

}  // namespace

// The host reserves its allocator arena at start-up; measure under the same setting.
int main(int argc, char** argv) {
  serve::reserve_allocator_memory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

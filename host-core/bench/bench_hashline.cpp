// The hashline engine on a large file: a 100,000-line source file of about 6 MB.
//
//  - BM_ApplyEdit: apply_edit with 200 scattered PUT/CUT operations, which normalises, tags
//    and splits the file, plans, builds the new text and tags it; against BM_NormalizeAndTag,
//    the least any edit must do to the same file (targets: at most 4x it, and under 50 ms).
//  - BM_TagOfLfText against BM_OpenSslSha256 over the same bytes (target: at least 0.8x the
//    plain digest's throughput).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>

#include "tools/hashline/apply.h"
#include "tools/hashline/tag.h"

namespace {

namespace tag = tools::hashline::tag;
using tools::hashline::store::HashlineContext;
using tools::hashline::store::HashlineStore;

constexpr int kLines = 100000;

// Lines of varied length (about 60 bytes on average), some with trailing blanks, indented like
// source code.
const std::string& file_bytes() {
  static const std::string bytes = [] {
    std::string s;
    s.reserve(6'500'000);
    for (int i = 0; i < kLines; ++i) {
      s.append(static_cast<size_t>(i % 4) * 4, ' ');
      s += "auto value_" + std::to_string(i) + " = compute(input[" + std::to_string(i % 977) +
           "], factor * " + std::to_string(i % 13) + ");";
      s.append(static_cast<size_t>(i % 37) / 2, 'x');
      if (i % 50 == 0) s += "  ";
      s += '\n';
    }
    return s;
  }();
  return bytes;
}

// 200 operations spread over the file: 100 one-line replacements, 100 two-line cuts.
const std::string& scattered_ops() {
  static const std::string ops = [] {
    std::string s;
    for (int k = 0; k < 100; ++k) {
      const int base = 1 + k * 990;
      s += "PUT " + std::to_string(base) + ".=" + std::to_string(base) + ":\n+replaced line " +
           std::to_string(k) + "\n";
      s += "CUT " + std::to_string(base + 400) + ".=" + std::to_string(base + 401) + "\n";
    }
    return s;
  }();
  return ops;
}

void BM_NormalizeAndTag(benchmark::State& state) {
  const std::string& bytes = file_bytes();
  for (auto _ : state) {
    tag::NormalizedFile f = tag::normalize_file(bytes);
    benchmark::DoNotOptimize(tag::tag_of_lf_text(f.text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NormalizeAndTag)->Unit(benchmark::kMillisecond);

void BM_ApplyEdit(benchmark::State& state) {
  const std::string& bytes = file_bytes();
  const std::string live_tag = tag::tag_of_lf_text(tag::normalize_file(bytes).text);
  auto store = HashlineStore::create();
  const HashlineContext ctx{"bench", store};
  store->record("bench", "/w/big.cpp", tag::normalize_file(bytes).text, live_tag, std::nullopt);
  for (auto _ : state) {
    auto r = tools::hashline::apply::apply_edit("big.cpp", "/w/big.cpp", live_tag, scattered_ops(),
                                                bytes, ctx);
    if (!r) state.SkipWithError(r.error().message.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ApplyEdit)->Unit(benchmark::kMillisecond);

void BM_TagOfLfText(benchmark::State& state) {
  const std::string text = tag::normalize_file(file_bytes()).text;
  for (auto _ : state) benchmark::DoNotOptimize(tag::tag_of_lf_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TagOfLfText)->Unit(benchmark::kMillisecond);

void BM_OpenSslSha256(benchmark::State& state) {
  const std::string text = tag::normalize_file(file_bytes()).text;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OpenSslSha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Throughput of the strict reader and the compact writer on a 1 MiB document shaped like a
// transcript (message records with nested blocks, metadata, numbers and non-ASCII text),
// next to nlohmann::json's own parse and dump on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using json::Value;

struct Msg {
  std::string id;
  std::string role;
  std::optional<std::string> tool_name;
  bool is_error = false;
  Value blocks;
  std::optional<Value> meta;
  std::string created_at;
};

const json::RecordFields<Msg>& json_record_fields(const Msg*) {
  static const json::RecordFields<Msg> record_fields(
      "MessageRecord",
      {json::required("id", &Msg::id), json::required("role", &Msg::role),
       json::optional("toolName", &Msg::tool_name), json::defaulted("isError", &Msg::is_error),
       json::required("blocks", &Msg::blocks), json::optional("meta", &Msg::meta),
       json::required("createdAt", &Msg::created_at)});
  return record_fields;
}

// About 1 MiB: an array of message records.
const std::string& document() {
  static const std::string doc = [] {
    Value arr = Value::array();
    std::string out;
    for (int i = 0; out.size() < (1u << 20); ++i) {
      Value m = {
          {"id", "msg-" + std::to_string(i)},
          {"role", i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool")},
          {"createdAt", "2026-12-13T13:07:48.123Z"},
          {"blocks",
           Value::array({{{"type", "text"},
                          {"text",
                           "Here is the change you asked for — déjà vu, naïve café. Line one\nline "
                           "two with \"quotes\" and a back\\slash. " +
                               std::string(static_cast<size_t>(40 + i % 80), 'x')}},
                         {{"type", "toolCall"},
                          {"callId", "call_" + std::to_string(i * 7919)},
                          {"input",
                           {{"path", "/work/src/file" + std::to_string(i) + ".cpp"},
                            {"offset", i * 13},
                            {"limit", 200},
                            {"ratio", 0.25 + i * 0.001}}}}})},
          {"meta", {{"status", "done"}, {"tokens", {{"in", 1200 + i}, {"out", 300 - i % 50}}}}},
      };
      if (i % 3 == 2) m["toolName"] = "Read";
      arr.push_back(std::move(m));
      out = arr.dump();
    }
    return out;
  }();
  return doc;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(document().size()));
}

void BM_Ours_Parse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}
BENCHMARK(BM_Ours_Parse)->Unit(benchmark::kMillisecond);

void BM_Ours_ReadRecords(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = json::read_as<std::vector<Msg>>(doc);
    if (!v) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}
BENCHMARK(BM_Ours_ReadRecords)->Unit(benchmark::kMillisecond);

void BM_Nlohmann_Parse(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = Value::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}
BENCHMARK(BM_Nlohmann_Parse)->Unit(benchmark::kMillisecond);

void BM_Ours_WriteCompact(benchmark::State& state) {
  const Value v = Value::parse(document());
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::append_compact(out, v);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_Ours_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_Nlohmann_Dump(benchmark::State& state) {
  const Value v = Value::parse(document());
  for (auto _ : state) {
    auto out = v.dump(-1, ' ', false);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_Nlohmann_Dump)->Unit(benchmark::kMillisecond);

void BM_Ours_ParseAndWrite(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    auto out = json::to_compact(*v);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_Ours_ParseAndWrite)->Unit(benchmark::kMillisecond);

void BM_Nlohmann_ParseAndDump(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto out = Value::parse(doc).dump(-1, ' ', false);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state);
}
BENCHMARK(BM_Nlohmann_ParseAndDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

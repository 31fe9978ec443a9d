// Test-only methods, linked into velt-host-core-testing only.
//
//   test.sleep {"ms": N}   sends the notification test.sleepStarted with the request's params
//                          (so a test can tell that the request got past the gate and is
//                          asleep), waits N milliseconds through the runtime kit (so a request
//                          budget cancels it), then answers {"slept": N}
//   test.throw {}          ends its request with an unexpected exception
//   test.oweCheckpoint {"sessionId": S, "texts": [..]}  owes in-flight checkpoints of S
//   test.killAtSessionFileStep {"step": N}  from now on, counts the file layer's steps (opens
//                          for writing, writes, syncs, renames, removals) on files in a
//                          `sessions` folder and kills the host with SIGKILL right before the Nth
//                          (0: never); answers {"armed": N}
//
// VELT_TEST_RPC_BUDGET_MS=N in the environment replaces every request's budget with N ms, so
// that budget expiry can be tested in milliseconds. VELT_TEST_KILL_AT_SESSION_FILE_STEP=N arms
// the same kill from the start of the process, so that start-up's own writes can be cut.
// VELT_TEST_KILL_AT_DATABASE_FILE_STEP=N kills the host with SIGKILL right before the Nth step
// of the file layer on the database's own files (every name beginning with "tarn.sqlite" or
// ".tarn.sqlite": recovery's marker, kept names, fresh file, renames; not the force of the
// database's log), counted from the start of the process, so that a recovery can be cut at each
// of its steps.
// VELT_TEST_PLAIN_HTTP_LIMIT_MS=N replaces the total time limit of the built-in HTTP client of
// downloads with N ms.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "plugins/install/plain_http.h"
#include "rpc/dispatch.h"
#include "runtime/sleep.h"
#include "common/error_object.h"
#include "common/outgoing.h"
#include "transcripts/side_files.h"

namespace testing_hooks {

namespace {

// A host killed between any two writes of a session's files, or of the database's own files, as a
// crash would leave them.
class SessionFileKiller : public platform::FileFaults {
 public:
  void arm(int64_t step) {
    seen_.store(0);
    step_.store(step);
  }
  void arm_database(int64_t step) {
    db_seen_.store(0);
    db_step_.store(step);
  }
  int inject(platform::FileOp op, const std::filesystem::path& path) override {
    const int64_t db_step = db_step_.load();
    if (db_step > 0) {
      const std::string name = path.filename().string();
      // The log's force (db/log_force.h) is no step of the database's files but of the requests
      // and the checkpointer that run on them, whenever they commit.
      const bool log_force = op == platform::FileOp::kSync && name == "tarn.sqlite-wal";
      if (!log_force && (name.starts_with("tarn.sqlite") || name.starts_with(".tarn.sqlite")) &&
          db_seen_.fetch_add(1) + 1 == db_step)
        ::kill(::getpid(), SIGKILL);
    }
    const int64_t step = step_.load();
    if (step <= 0 || path.parent_path().filename() != "sessions") return 0;
    if (seen_.fetch_add(1) + 1 == step) ::kill(::getpid(), SIGKILL);
    return 0;
  }

 private:
  std::atomic<int64_t> step_{0};
  std::atomic<int64_t> seen_{0};
  std::atomic<int64_t> db_step_{0};
  std::atomic<int64_t> db_seen_{0};
};

SessionFileKiller& killer() {
  static SessionFileKiller k;
  return k;
}

std::optional<uint64_t> number_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0') return std::nullopt;
  return n;
}

// Owes one in-flight checkpoint per text of `texts` for session `sessionId` (under the data root
// of QUOR_AGENT_DATA_DIR), as a streaming reply would; answers {"owed": N}.
rpc::HandlerResult owe_checkpoint(const nlohmann::json& params) {
  const char* root = std::getenv("QUOR_AGENT_DATA_DIR");
  std::string id = params.value("sessionId", std::string());
  int owed = 0;
  for (const auto& text : params.value("texts", nlohmann::json::array())) {
    transcripts::InflightRecord rec;
    rec.session_id = id;
    rec.saved_at = "2026-01-01T00:00:00.000Z";
    rec.message.id = "reply";
    rec.message.role = "assistant";
    rec.message.blocks = nlohmann::json::array({{{"type", "text"}, {"text", text}}});
    rec.message.created_at = rec.saved_at;
    if (auto s = transcripts::write_inflight(root ? root : "", id, rec); !s)
      return std::unexpected(rpc::rpc_err(1000, shown_text(s.error()), "INTERNAL"));
    ++owed;
  }
  return rpc::HandlerResult(nlohmann::json{{"owed", owed}});
}

std::optional<rpc::HandlerResult> test_method(std::string_view method,
                                              const nlohmann::json& params, rpc::Outgoing& out) {
  if (method == "test.sleep") {
    uint64_t ms = 0;
    if (params.is_object() && params.contains("ms")) {
      const nlohmann::json& v = params["ms"];
      if (v.is_number_unsigned()) ms = v.get<uint64_t>();
      else if (v.is_number_integer()) ms = uint64_t(std::max<int64_t>(0, v.get<int64_t>()));
    }
    rpc::send_notification(out, "test.sleepStarted", params);
    // Saturate instead of overflowing the conversion to nanoseconds, so that the largest value
    // simply sleeps until the request's budget cuts it.
    constexpr uint64_t kMaxMs = uint64_t(std::chrono::nanoseconds::max().count() / 1'000'000);
    runtime::sleep_for(std::chrono::milliseconds(std::min(ms, kMaxMs)));
    return rpc::HandlerResult(nlohmann::json{{"slept", ms}});
  }
  if (method == "test.throw") throw std::runtime_error("test.throw was called");
  if (method == "test.oweCheckpoint") return owe_checkpoint(params);
  if (method == "test.killAtSessionFileStep") {
    const int64_t step = params.is_object() ? params.value("step", int64_t{0}) : 0;
    killer().arm(step);
    return rpc::HandlerResult(nlohmann::json{{"armed", step}});
  }
  return std::nullopt;
}

}  // namespace

void install_file_faults() {
  // Installed once for the whole life of the process, before any other thread writes files.
  static platform::ScopedFileFaults installed(killer());
  if (auto step = number_from_env("VELT_TEST_KILL_AT_SESSION_FILE_STEP")) {
    killer().arm(int64_t(*step));
  }
  if (auto step = number_from_env("VELT_TEST_KILL_AT_DATABASE_FILE_STEP")) {
    killer().arm_database(int64_t(*step));
  }
}

void install() {
  rpc::TestingHooks hooks;
  hooks.methods = test_method;
  hooks.budget_override_ms = number_from_env("VELT_TEST_RPC_BUDGET_MS");
  if (auto limit = number_from_env("VELT_TEST_PLAIN_HTTP_LIMIT_MS")) {
    plugins::install::set_plain_http_time_limit_for_tests(
        std::chrono::milliseconds(static_cast<int64_t>(*limit)));
  }
  rpc::install_testing_hooks(std::move(hooks));
}

}  // namespace testing_hooks

// Process entry: chooses the mode from the command line and runs it.
//
//   velt-host-core                                          serve JSON-RPC on stdin/stdout
//   velt-host-core --relocate-data <old-root> <copied-root>  move the data root (first argument)
//   velt-host-core … --internal-tool-runner …               the shell tool's runner child, when
//                                                           velt-tool-runner is not beside it
//
// Serve mode reserves the allocator's arena (serve/allocator.h), sets up the diagnostic log
// (standard error, filter from SPDLOG_LEVEL, default info), creates the folders of the data root,
// opens the application state, moves the database log's checkpoints to a thread of their own
// (db/wal_checkpointer.h) and serves until standard input ends. Any error that ends a mode is
// reported on standard error as "Error: …" (with its causes) and gives exit status 1.
//
// The process always leaves through _exit after flushing the log: the reader thread may still
// sit in read(0), and static destructors must not run under it.
#include <signal.h>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "config_sync/engine/coordinator.h"
#include "db/wal_checkpointer.h"
#include "error.h"
#include "platform/fd.h"
#include "platform/home.h"
#include "relocation/relocation.h"
#include "rpc/dispatch.h"
#include "serve/allocator.h"
#include "tools/runner/runner_spare.h"
#include "common/scratch.h"
#include "serve/serve.h"
#include "app/state.h"
#include "sessions/rows.h"
#include "text/utf8.h"
#include "tools/runner/runner.h"
#include "transcripts/lookups.h"
#include "turn/review.h"

#ifdef VELT_TESTING_HOOKS
namespace testing_hooks {
void install_file_faults();  // before the state opens, so that start-up's writes count too
void install();
}
#endif

namespace {

namespace fs = std::filesystem;

[[noreturn]] void leave(int status) {
  spdlog::shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(2, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The log goes to standard error only; standard output carries the protocol.
void install_log(bool enabled) {
  auto logger = spdlog::stderr_logger_mt("velt-host-core");
  spdlog::set_default_logger(logger);
  if (!enabled) {
    spdlog::set_level(spdlog::level::off);
    return;
  }
  spdlog::set_level(spdlog::level::info);
  spdlog::cfg::load_env_levels();
}

enum class Relocation { kNotRequested, kDone };

Result<Relocation> relocation_cli(const std::vector<std::string>& args) {
  auto outcome = data_relocation::run_cli(args);
  if (!outcome) return fail(std::move(outcome.error()));
  return *outcome == data_relocation::Outcome::kDone ? Relocation::kDone
                                                     : Relocation::kNotRequested;
}

fs::path data_root_from_env() {
  if (const char* v = std::getenv("QUOR_AGENT_DATA_DIR"); v && text::is_valid_utf8(v))
    return fs::path(v);
  if (auto home = platform::home_dir()) return *home / ".velt";
  return fs::path(".velt");
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The data root with its missing parents, then the fixed folders below it, in this order.
// The data root holds conversations, settings and the audit log: when the host creates it, it is
// private to its owner. A root that already exists keeps its mode (it may be shared on purpose).
Status create_private_root(const fs::path& given) {
  fs::path root = given;
  if (!root.has_filename() && root.has_parent_path()) root = root.parent_path();  // "x/" is x
  std::error_code ec;
  if (fs::exists(fs::symlink_status(root, ec))) return {};
  if (root.has_parent_path() && root.parent_path() != root) {
    fs::create_directories(root.parent_path(), ec);
    if (ec) return fail(err(os_error_text(ec)).context("cannot create folder " + root.string()));
  }
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(
        err(platform::os_error_text(errno)).context("cannot create folder " + root.string()));
  return {};
}

Status create_data_folders(const fs::path& root) {
  if (!root.empty()) {
    if (auto s = create_private_root(root); !s) return s;
  }
  std::vector<fs::path> folders;
  // An empty data root is the current working directory, which exists.
  if (!root.empty()) folders.push_back(root);
  for (const char* sub : {"logs", "plugins/installed", "plugins/data", "plugins/market",
                          "plugins/cache/download", "cache", "scratch"})
    folders.push_back(root / sub);
  for (const fs::path& dir : folders) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(err(os_error_text(ec)).context("cannot create folder " + dir.string()));
    // create_directories reports success for an existing non-folder on some paths; check.
    if (!fs::is_directory(dir, ec))
      return fail(err(os_error_text(std::make_error_code(std::errc::not_a_directory)))
                      .context("cannot create folder " + dir.string()));
  }
  return {};
}

// Removes the scratch and review folders of sessions that no longer exist (and stale scratch
// folders). A session exists while it has a row or a transcript (a transcript whose row could
// not be restored yet still holds the session). The sweeps remove only what they know to be
// unneeded: they are skipped, with a warning, when the rows or the transcripts cannot be listed,
// and after a start that recovered a damaged database (rows it lost may still be put back from
// the damaged file, and with them their folders).
void sweep_unknown_sessions(state::SharedState& shared, const fs::path& root) {
  auto st = shared.lock();
  if (st->data_recovery.contains("database")) {
    spdlog::warn("scratch and review sweeps skipped after a database recovery");
    return;
  }
  auto listed = sessions::list_sessions(st->db);
  if (!listed) {
    spdlog::warn("scratch and review sweeps skipped: sessions not listed error={}",
                 listed.error().message);
    return;
  }
  auto transcripts = transcripts::list_transcript_sessions(root);
  if (!transcripts) {
    spdlog::warn("scratch and review sweeps skipped: transcripts not listed error={}",
                 transcripts.error().message);
    return;
  }
  std::unordered_set<std::string> known(transcripts->begin(), transcripts->end());
  for (const auto& s : *listed) known.insert(s.id);
  scratch::sweep(root, known);
  review::sweep(root, known);
}

Status serve_mode() {
  serve::reserve_allocator_memory();
  install_log(true);
  const fs::path root = data_root_from_env();
  if (auto s = create_data_folders(root); !s) return s;
#ifdef VELT_TESTING_HOOKS
  testing_hooks::install_file_faults();
#endif
  auto opened = state::AppState::open(root);
  if (!opened) return fail(std::move(opened.error()));
  auto shared = std::make_shared<state::SharedState>(std::move(*opened));
  spdlog::info("host-core starting path={}", root.string());
  // Requests then never wait for the database log's checkpoints (two fdatasyncs every few dozen
  // commits); the checkpointer stops, under the lock, before this function lets the state go.
  // It also forces the log within a second of a commit that no request forced.
  std::unique_ptr<db::WalCheckpointer> checkpoints;
  db::WalCheckpointer::LogForcing forcing;
  forcing.log = shared->lock()->db.log_force;
  if (auto started = db::WalCheckpointer::start(shared->lock()->db.conn, {}, std::move(forcing));
      started) {
    checkpoints = std::move(*started);
  } else {
    spdlog::warn("background WAL checkpoints unavailable; commits checkpoint themselves error={}",
                 started.error().message);
  }
  // Shell commands start without waiting for a runner to load.
  tools::enable_runner_spare(true);
  sweep_unknown_sessions(*shared, root);
#ifdef VELT_TESTING_HOOKS
  testing_hooks::install();
#endif
  rpc::ServeWiring wiring;
  wiring.handle = &rpc::handle_request;
  if (const rpc::TestingHooks* hooks = rpc::testing_hooks()) {
    wiring.budget_override_ms = hooks->budget_override_ms;
  }
  wiring.background = {
      {"tarn-config-sync", &config_sync::engine::coordinator::background_sync_loop},
      {"velt-tr-scan", &state::scan_transcripts_loop},
      {"velt-tr-settle", &state::settle_transcripts_loop}};
  Status served = rpc::serve(shared, std::move(wiring));
  if (checkpoints) {
    auto held = shared->lock();
    checkpoints->stop();
  }
  return served;
}

Status body(const std::vector<std::string>& args) {
  auto relocation = relocation_cli(args);
  if (!relocation) return fail(std::move(relocation.error()));
  if (*relocation == Relocation::kDone) return {};
  for (const std::string& a : args) {
    if (a == "--internal-tool-runner") {
      install_log(false);
      tools::run_internal_tool_runner();
      leave(1);  // the runner ends the process itself; never fall through into serve mode
    }
  }
  return serve_mode();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must be an error value on write, never the death of the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  Status result = body(args);
  if (!result) {
    spdlog::shutdown();
    write_stderr(error_report(result.error()));
    leave(1);
  }
  leave(0);
}

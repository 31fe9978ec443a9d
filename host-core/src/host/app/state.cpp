#include "app/state.h"

#include <spdlog/spdlog.h>

#include "app/settings.h"
#include "common/network_policy.h"
#include "common/network_proxy.h"
#include "db/recovery.h"
#include "plugins/marketplace.h"
#include "plugins/providers.h"
#include "scheduled/automation.h"
#include "sessions/deletions.h"
#include "sessions/session_change.h"
#include "sessions/startup.h"
#include "sessions/transcript_follow.h"

namespace state {


namespace {

// Rows whose parent row a recovery lost are settled (db::recovery::settle_foreign_keys) only once
// the sweep that restores sessions from their transcripts has run whole: before that, a session
// whose transcript is intact may still come back, with every row that belongs to it. A start
// whose sweep failed keeps those rows and leaves this note for a later start.
constexpr std::string_view kRecoveryNs = "recovery";
constexpr std::string_view kSettlePendingKey = "orphansUnsettled";

void clear_settle_note(db::model::Database& db) {
  if (auto s = db.kv_delete(kRecoveryNs, kSettlePendingKey); !s) {
    spdlog::warn("note of rows of lost parents not removed error={}", shown_text(s.error()));
  }
}

// Whether the rows of lost parents were settled; when not, why they were kept.
struct Settling {
  bool settled = false;
  std::optional<std::string> kept;
};

Settling settle_after_recovery(db::model::Database& db, db::recovery::Report& report,
                               const std::optional<std::string>& sweep_failed) {
  if (sweep_failed) {
    if (auto s = db.kv_set(kRecoveryNs, kSettlePendingKey, nlohmann::json(true)); !s) {
      spdlog::warn("rows of lost parents kept, the note for the next start not stored error={}",
                   shown_text(s.error()));
    }
    return {.settled = false,
            .kept = "sessions not restored from their transcripts (" + *sweep_failed +
                    "): rows whose parent row was lost are kept for a start that can"};
  }
  if (auto s = ::db::recovery::settle_foreign_keys(db.conn, report); !s) {
    spdlog::warn("rows of lost parents not settled error={}", shown_text(s.error()));
    return {.settled = false,
            .kept = "rows whose parent row was lost not settled: " + shown_text(s.error())};
  }
  clear_settle_note(db);  // an earlier recovery's note, carried over, is settled too
  return {.settled = true, .kept = std::nullopt};
}

// A later start: settles what an earlier recovery had to keep, once its sweep ran whole.
void settle_deferred(db::model::Database& db) {
  auto pending = db.kv_get_text(kRecoveryNs, kSettlePendingKey);
  if (!pending || !*pending) return;
  db::recovery::Report report;
  if (auto s = ::db::recovery::settle_foreign_keys(db.conn, report); !s) {
    spdlog::warn("rows of lost parents not settled error={}", shown_text(s.error()));
    return;
  }
  spdlog::info("rows of parents lost by an earlier recovery settled");
  clear_settle_note(db);
}

nlohmann::json recovery_json(const db::recovery::Report& r, int64_t sessions_carried,
                             const Settling& orphans) {
  nlohmann::json tables = nlohmann::json::object();
  for (const auto& t : r.tables) {
    tables[t.name] = {{"carried", t.carried},
                      {"complete", t.complete},
                      {"damagedSpots", t.damaged_spots},
                      {"dropped", t.dropped}};
  }
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& k : r.kept) kept.push_back(k.string());
  nlohmann::json out = {
      {"recoveredAt", r.recovered_at},
      {"reason", r.reason},
      {"keptFiles", std::move(kept)},
      {"headerRepaired", r.header_repaired},
      {"orphansSettled", orphans.settled},
      {"sessions", {{"carried", sessions_carried}, {"fromTranscripts", r.sessions_from_transcripts}}},
      {"tables", std::move(tables)}};
  if (orphans.kept) out["orphansKept"] = *orphans.kept;
  return out;
}

void log_recovery(const db::recovery::Report& r, int64_t sessions_carried) {
  std::string kept;
  for (const auto& k : r.kept) kept += (kept.empty() ? "" : ",") + k.string();
  spdlog::warn(
      "damaged database recovered kept={} reason={} sessions_carried={} "
      "sessions_from_transcripts={} header_repaired={}",
      kept, r.reason, sessions_carried, r.sessions_from_transcripts, r.header_repaired);
  for (const auto& t : r.tables) {
    if (t.complete && t.dropped == 0 && t.carried == 0) continue;
    auto level = t.complete && t.dropped == 0 ? spdlog::level::info : spdlog::level::warn;
    spdlog::log(level, "recovered table name={} carried={} complete={} damaged_spots={} dropped={}",
                t.name, t.carried, t.complete, t.damaged_spots, t.dropped);
  }
}

constexpr size_t kSessionsListed = 20;

void note_followed(nlohmann::json& recovery, const std::string& session_id) {
  nlohmann::json& t = recovery["transcripts"];
  if (!t.contains("followed")) {
    t["followed"] = 0;
    t["followedSessions"] = nlohmann::json::array();
  }
  t["followed"] = t["followed"].get<int64_t>() + 1;
  if (t["followedSessions"].size() < kSessionsListed) t["followedSessions"].push_back(session_id);
}

// Transcripts that are not there while their rows count messages: a folder not restored or not
// mounted, or files removed. Nothing is settled away (their rows and index stay, and reads answer
// those sessions from the index); the start says so.
void report_missing_transcripts(db::model::Database& db, nlohmann::json& recovery) {
  auto missing = sessions::missing_transcripts(db);
  if (!missing) {
    spdlog::warn("missing transcripts not counted error={}", shown_text(missing.error()));
    return;
  }
  if (missing->sessions == 0) return;
  spdlog::warn("transcripts missing sessions={} folder_missing={} folder={}", missing->sessions,
               missing->folder_missing, (db.root / "sessions").string());
  nlohmann::json& t = recovery["transcripts"];
  t["folder"] = (db.root / "sessions").string();
  t["folderMissing"] = missing->folder_missing;
  t["missing"] = missing->sessions;
  t["missingSessions"] = missing->first;
}

}  // namespace

Result<AppState> AppState::open(const std::filesystem::path& data_root) {
  auto opened = db::recovery::open_database(data_root / "tarn.sqlite");
  if (!opened) return fail(std::move(opened.error()));
  std::optional<db::model::Database> db(std::move(opened->db));
  std::optional<db::recovery::Report> recovery = std::move(opened->report);
  int64_t sessions_carried = 0;
  if (recovery) {
    for (const auto& t : recovery->tables)
      if (t.name == "sessions") sessions_carried = t.carried;
    if (auto dropped = ::db::recovery::drop_orphan_messages(db->conn); !dropped) {
      spdlog::warn("message rows of lost sessions not dropped error={}", dropped.error().message);
    }
  }

  if (auto recovered = scheduled::automation::recover(*db); !recovered)
    return fail(std::move(recovered.error()));

  // Files of sessions deleted before a power loss undid their removal: gone before the orphan
  // sweep could restore them (and before a rewrite's leftover could be put back).
  if (auto finished = sessions::finish_session_deletions(*db); !finished) {
    spdlog::warn("deleted sessions' files not removed error={}", shown_text(finished.error()));
  }
  // A rewrite cut short left its earlier transcript under a second name: settled before any
  // transcript is read.
  if (auto settled = sessions::settle_rewrite_leftovers(*db); !settled) {
    spdlog::warn("rewrite leftovers not settled error={}", settled.error().message);
  }
  size_t sessions_restored = 0;
  std::optional<std::string> sweep_failed;
  std::vector<std::string> not_restored;
  if (auto restored = sessions::recover_orphaned_sessions(*db, &not_restored); !restored) {
    sweep_failed = shown_text(restored.error());
    spdlog::warn("orphaned session sweep failed error={}", *sweep_failed);
  } else {
    sessions_restored = *restored;
    if (*restored != 0)
      spdlog::info("restored orphaned session rows from transcripts count={}", *restored);
    // A transcript that is there but could not be restored this time may be restored by the
    // next start, with every row that belongs to its session: the sweep is not whole.
    if (!not_restored.empty()) {
      sweep_failed = std::to_string(not_restored.size()) + " not restored, first " +
                     not_restored.front();
    }
  }
  nlohmann::json data_recovery;
  if (recovery) {
    recovery->sessions_from_transcripts += static_cast<int64_t>(sessions_restored);
    const Settling orphans = settle_after_recovery(*db, *recovery, sweep_failed);
    // Stored again with what this start added, for a start that follows this one before the
    // report was delivered (db::recovery::open_database).
    if (auto s = ::db::recovery::store_report(db->conn, *recovery); !s) {
      spdlog::warn("recovery report not stored again error={}", shown_text(s.error()));
    }
    log_recovery(*recovery, sessions_carried);
    data_recovery["database"] = recovery_json(*recovery, sessions_carried, orphans);
  } else if (!sweep_failed) {
    settle_deferred(*db);
  }
  if (auto replies = sessions::recover_replies_at_startup(*db); !replies) {
    spdlog::warn("in-flight reply sweep failed error={}", replies.error().message);
  } else {
    if (replies->recovered != 0)
      spdlog::info("recovered in-flight replies count={}", replies->recovered);
    if (replies->settled != 0)
      spdlog::info("settled replies left streaming count={}", replies->settled);
    for (const auto& id : replies->followed) note_followed(data_recovery, id);
  }

  // Sessions noted as rewritten by the last run: a rewrite whose index change a power loss undid
  // is followed here, before anything is served.
  if (auto followed = sessions::follow_noted_at_startup(*db); !followed) {
    spdlog::warn("rewritten sessions not followed error={}", shown_text(followed.error()));
  } else {
    for (const auto& id : *followed) note_followed(data_recovery, id);
  }
  report_missing_transcripts(*db, data_recovery);

  auto secret_store = secrets::SecretStore::open(data_root);
  if (!secret_store) return fail(std::move(secret_store.error()));
  if (size_t locked = secret_store->files_without_key(); locked != 0) {
    data_recovery["secrets"] = {{"machineKeyMissing", true}, {"secretFiles", locked}};
  }

  // Unreadable settings count as none: the process-wide proxy and policy fall back to their
  // defaults and the market channel to the official one.
  std::optional<nlohmann::json> settings;
  if (auto stored = db->read_app_settings(); stored) settings = std::move(*stored);
  network_proxy::apply_from_settings(settings ? &*settings : nullptr);
  network_policy::apply_from_settings(settings ? &*settings : nullptr);
  auto channel = plugins::marketplace::market_channel_from_settings(settings);
  plugins::registry::MarketSetup market;
  market.trusted_hosts = plugins::marketplace::trusted_package_hosts_from_settings(settings);
  auto plugin_manager = plugins::registry::PluginManager::open(data_root, channel.channel,
                                                               channel.custom_url, std::move(market));

  if (auto reconciled = plugins::providers::reconcile_all(*db, *secret_store, plugin_manager);
      !reconciled) {
    spdlog::warn("plugin provider reconciliation failed error={}", reconciled.error().message);
  } else if (*reconciled != 0) {
    spdlog::info("reconciled plugin provider rows count={}", *reconciled);
  }

  auto mcp = agent_capabilities::CapabilityState::load(data_root, "mcp");
  auto skills = agent_capabilities::CapabilityState::load(data_root, "skills");
  auto subagents = agent_capabilities::CapabilityState::load(data_root, "subagents");
  auto builtins = agent_capabilities::CapabilityState::load(data_root, "subagent-builtins");

  AppState s{
      .data_root = data_root,
      .db = std::move(*db),
      .secrets = std::move(*secret_store),
      .workspace = {},
      .permissions = {},
      .plugins = std::move(plugin_manager),
      .mcp_servers = mcp_servers::McpServerRegistry(std::move(mcp)),
      .skills = user_skills::UserSkillRegistry(std::move(skills)),
      .subagents = {std::move(subagents), std::move(builtins)},
      // Held across a whole sync run, with its network waits: its waiters hand off their turn.
      .config_sync_lock = std::make_shared<runtime::FairMutex>(runtime::Handoff::kYes),
      .config_sync_running = std::make_shared<std::atomic<bool>>(false),
      .started_at = runtime::Clock::now(),
      .session_grants = {},
      .host_grants = {},
      .plugin_executions = {},
      .plugin_import_rate = RateWindow(),
      .plugin_import_batch_rate = RateWindow(),
      .plugin_delete_rate = RateWindow(),
      .tool_budget = tool_budget::ToolBudget::create(),
      .bash_cancellations = BashCancellations(),
      .pending_permissions = {},
      .hashline = tools::hashline::store::HashlineStore::create(),
      .handshake_done = false,
      .shutting_down = false,
      .data_recovery = std::move(data_recovery),
  };
  return s;
}

void AppState::note_transcript_followed(const std::string& session_id) {
  note_followed(data_recovery, session_id);
}

void AppState::mark_handshake_done() {
  // The desktop has heard from this start: the recovery report it holds (in app.health) is not
  // given to a later start again.
  if (data_recovery.contains("database") && !handshake_done) {
    if (auto s = ::db::recovery::clear_report(db.conn); !s) {
      spdlog::warn("delivered recovery report not removed error={}", shown_text(s.error()));
    }
  }
  handshake_done = true;
  gate_flags->set_handshake_done();
}

void GateFlags::set_handshake_done() {
  {
    std::lock_guard held(mu_);
    handshake_done.store(true, std::memory_order_release);
  }
  handshake_set_.notify_all();
}

void GateFlags::wait_for_handshake() const {
  std::unique_lock held(mu_);
  handshake_set_.wait(held, [&] { return handshake_done.load(std::memory_order_acquire); });
}

void AppState::shutdown() {
  shutting_down = true;
  gate_flags->shutting_down.store(true, std::memory_order_release);
  bash_cancellations.cancel_all();
  pending_permissions.deny_all(permissions);
  bash_cancellations.clear_tombstones();
  // Dropping the senders closes each waiting plug-in call's channel.
  plugin_executions.clear();
}

SharedState::SharedState(AppState state) : FairGuarded(std::move(state)) {
  auto held = lock(nullptr);
  flags_ = held->gate_flags;
  readers_ = held->db.readers;
}

}  // namespace state

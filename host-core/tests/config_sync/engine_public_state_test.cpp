// The public sync state on a real database, secret store and state files, with a scripted model
// (capture and journal recovery) standing in for the owners of the configuration.
#include "config_sync/engine/public_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config_sync/digest.h"
#include "config_sync/local_state_fixture.h"
#include "platform/file.h"
#include "runtime/fair_mutex.h"
#include "common/network_policy.h"
#include "common/outgoing.h"
#include "timestamps.h"

namespace {

using namespace engine_test;

// Captures a fixed snapshot and counts the captures; recovery runs the given step.
class ScriptedModel : public ce::SyncModel {
 public:
  Result<cd::LocalSnapshot> capture(state::AppState&, const config_sync::crypto::Key&,
                                    const cd::CategorySelection& selection,
                                    const ce::StoredConfig&) override {
    ++captures;
    last_selection = selection;
    if (capture_error) return fail_text(*capture_error);
    return snapshot;
  }
  Status recover_import_journal(state::AppState& st, const ce::StoredConfig& config,
                                const config_sync::crypto::Key& key,
                                const ce::PendingBundle& bundle) override {
    ++recoveries;
    return recover(st, config, key, bundle);
  }

  cd::LocalSnapshot snapshot;
  std::optional<std::string> capture_error;
  std::function<Status(state::AppState&, const ce::StoredConfig&, const config_sync::crypto::Key&,
                       const ce::PendingBundle&)>
      recover = [](auto&, auto&, auto&, auto&) -> Status { return {}; };
  int captures = 0;
  int recoveries = 0;
  cd::CategorySelection last_selection;
};

class PublicState : public LocalState {
 protected:
  void SetUp() override {
    LocalState::SetUp();
    model_.snapshot.manifest =
        sample_manifest("local", {sample_entity("skills", "a"), sample_entity("mcp", "b")});
  }

  json::Value state() {
    auto s = ce::public_state(st(), model_);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return s ? *s : json::Value();
  }

  void save(const ce::StoredConfig& c) { ASSERT_TRUE(ce::save_config(st(), c)); }
  void forget_key() { ASSERT_TRUE(st().secrets.remove(ce::vault_key_ref(config_.vault_id))); }

  ScriptedModel model_;
};

ce::PendingBundle bundle_with(std::vector<bool> approved, bool conflicts) {
  ce::PendingBundle b = full_bundle();
  b.journal_state = "staged";
  b.approvals.clear();
  int i = 0;
  for (bool a : approved) {
    b.approvals.push_back(ce::PendingApproval{"id-" + std::to_string(i),
                                              sample_entity("mcp", "e" + std::to_string(i)),
                                              "securityChange", a});
    ++i;
  }
  if (!conflicts) b.conflicts.clear();
  return b;
}

TEST_F(PublicState, NotConfiguredIsExact) {
  ASSERT_TRUE(st().db.kv_delete(ce::kConfigNamespace, ce::kConfigKey));
  for (bool relaxed : {true, false}) {
    network_policy::RELAXED.store(relaxed);
    const std::string expected =
        std::string(R"({"allowInsecureHttp":)") + (relaxed ? "true" : "false") +
        R"(,"automaticSync":false,"categories":{"application":true,"automation":true,)"
        R"("credentials":false,"instructions":true,"mcp":true,"memory":false,"plugins":true,)"
        R"("projects":true,"providers":true,"skills":true,"subagents":true},"configured":false,)"
        R"("enabled":false,"includeMemory":false,"includeSecrets":false,"locked":false,)"
        R"("mappings":[],"paused":false,"pendingApprovals":[],"remoteMode":"strict",)"
        R"("status":"notConfigured"})";
    EXPECT_EQ(json::to_compact(state()), expected);
  }
  network_policy::RELAXED.store(true);
  EXPECT_EQ(model_.captures, 0);
}

TEST_F(PublicState, StatusTable) {
  const std::string digest_of_capture = cd::snapshot_digest(model_.snapshot);
  struct Case {
    const char* name;
    std::function<void(ce::StoredConfig&)> edit;
    std::optional<ce::PendingBundle> bundle;
    bool key = true;
    bool running = false;
    const char* status;
    int captures;
  };
  const db::Instant t{1'700'000'000, 0};
  const std::vector<Case> cases = {
      {"never synced, no error", [](auto&) {}, std::nullopt, true, false, "localChangesPending", 1},
      {"synced, no last digest: no local-change test",
       [&](auto& c) { c.last_success_at = t; }, std::nullopt, true, false, "upToDate", 1},
      {"synced, same digest",
       [&](auto& c) {
         c.last_success_at = t;
         c.last_local_digest = digest_of_capture;
       },
       std::nullopt, true, false, "upToDate", 1},
      {"synced, other digest",
       [&](auto& c) {
         c.last_success_at = t;
         c.last_local_digest = std::string(64, '0');
       },
       std::nullopt, true, false, "localChangesPending", 1},
      {"paused wins, local test still made",
       [&](auto& c) {
         c.paused = true;
         c.last_success_at = t;
         c.last_local_digest = digest_of_capture;
       },
       std::nullopt, true, false, "paused", 1},
      {"paused without key", [](auto& c) { c.paused = true; }, std::nullopt, false, false,
       "paused", 0},
      {"locked, bundle on disk not read", [](auto&) {}, bundle_with({false}, true), false, false,
       "locked", 0},
      {"syncing beats approvals", [](auto&) {}, bundle_with({false}, true), true, true, "syncing",
       0},
      {"open approvals with conflicts", [](auto&) {}, bundle_with({false, true}, true), true,
       false, "conflict", 0},
      {"approved only, no conflicts", [](auto&) {}, bundle_with({true}, false), true, false,
       "awaitingActivation", 0},
      {"empty approvals fall through", [&](auto& c) { c.last_success_at = t; },
       bundle_with({}, true), true, false, "upToDate", 0},
      {"offline despite an error text",
       [](auto& c) {
         c.last_error_code = "OFFLINE";
         c.last_error = "CONFIG_SYNC_NETWORK: down";
       },
       std::nullopt, true, false, "offline", 1},
      {"unsupported server", [](auto& c) { c.last_error_code = "UNSUPPORTED_SERVER"; },
       std::nullopt, true, false, "unsupportedServer", 1},
      {"conflict code", [](auto& c) { c.last_error_code = "CONFLICT"; }, std::nullopt, true,
       false, "conflict", 1},
      {"auth required with an error text",
       [](auto& c) {
         c.last_error_code = "AUTH_REQUIRED";
         c.last_error = "CONFIG_SYNC_AUTH: no";
       },
       std::nullopt, true, false, "error", 1},
      {"other code without text falls through",
       [&](auto& c) {
         c.last_error_code = "AUTH_REQUIRED";
         c.last_success_at = t;
       },
       std::nullopt, true, false, "upToDate", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ce::StoredConfig config = config_;
    c.edit(config);
    save(config);
    ASSERT_TRUE(ce::clear_pending(st()));
    if (c.bundle) {
      ASSERT_TRUE(ce::store_pending(st(), key_, *c.bundle));
    }
    ASSERT_TRUE(st().secrets.set(ce::vault_key_ref(config_.vault_id),
                                 text::base64_encode(std::span<const uint8_t>(key_))));
    if (!c.key) forget_key();
    st().config_sync_running->store(c.running);
    model_.captures = 0;

    const json::Value s = state();
    EXPECT_EQ(s.at("status"), c.status);
    EXPECT_EQ(model_.captures, c.captures);
    EXPECT_EQ(s.at("configured"), true);
    EXPECT_EQ(s.at("paused"), config.paused);
    EXPECT_EQ(s.at("locked"), !c.key);
    EXPECT_EQ(s.contains("preview"), c.key);
    if (!c.key) {
      EXPECT_TRUE(s.at("pendingApprovals").empty());
    }
  }
  st().config_sync_running->store(false);
}

TEST_F(PublicState, FieldsApprovalsAndMappings) {
  ce::StoredConfig config = full_config();
  config.vault_id = config_.vault_id;
  config.paused = false;
  config.last_error_code.reset();
  config.last_local_digest.reset();  // no local-change test: the bundle alone is shown
  config.project_mappings = {{"p-b", "/work/b"}, {"shared", "/work/project"}, {"p-a", "/a"}};
  config.project_group_mappings = {{"shared", {"/g1"}},
                                   {"g-many", {"/r1", "/r2", "/r3"}},
                                   {"g-none", {}}};
  save(config);

  ce::PendingBundle b = bundle_with({false, true, false, false, false, false}, false);
  const char* payloads[] = {
      R"({"projectGroupLogicalId":"G","projectLogicalId":"P"})",
      R"({"projectLogicalId":"hidden, approved"})",
      R"({"workspaceProjectLogicalId":"W","logicalId":"L"})",
      R"({"projectGroupLogicalId":5,"logicalId":"x"})",
      R"(["projectLogicalId"])",
      R"({"logicalId":"L2"})",
  };
  for (size_t i = 0; i < b.approvals.size(); ++i) {
    b.approvals[i].entity = sample_entity("projects", "p" + std::to_string(i), payloads[i]);
  }
  ASSERT_TRUE(ce::store_pending(st(), key_, b));

  const auto before = db::now_instant();
  const json::Value s = state();
  const auto after = db::now_instant();

  EXPECT_EQ(s.at("status"), "awaitingActivation");
  EXPECT_EQ(s.at("endpoint"), config.endpoint);
  EXPECT_EQ(s.at("username"), "alice");
  EXPECT_EQ(s.at("directory"), "velt sync");
  EXPECT_EQ(s.at("deviceLabel"), "Laptop");
  EXPECT_EQ(s.at("remoteMode"), "appendOnly");
  EXPECT_EQ(s.at("categories"),
            json::Value::parse(R"({"application":true,"credentials":true,"plugins":false})"));
  EXPECT_EQ(s.at("includeSecrets"), true);
  EXPECT_EQ(s.at("includeMemory"), true);
  EXPECT_EQ(s.at("lastRunAt"), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(s.at("lastSuccessAt"), "2023-11-14T22:13:21.123+00:00");
  EXPECT_EQ(s.at("lastRevisionId"), "rev-1");
  EXPECT_EQ(s.at("lastError"), config.last_error.value());
  // The preview is of the bundle's manifest, under the derived selection; no capture.
  EXPECT_EQ(model_.captures, 0);
  EXPECT_EQ(s.at("preview").at("supported"), 2);

  const auto& approvals = s.at("pendingApprovals");
  ASSERT_EQ(approvals.size(), 5u);
  const std::vector<std::optional<std::string>> keys = {"G", "W", std::nullopt, std::nullopt,
                                                        "L2"};
  for (size_t i = 0; i < approvals.size(); ++i) {
    const auto& a = approvals[i];
    SCOPED_TRACE(a.dump());
    if (keys[i]) {
      EXPECT_EQ(a.at("mappingKey"), *keys[i]);
    } else {
      EXPECT_FALSE(a.contains("mappingKey"));
    }
    EXPECT_EQ(a.at("reason"), "securityChange");
    EXPECT_EQ(a.at("domain"), "projects");
    EXPECT_EQ(a.at("digest").get<std::string>().size(), 64u);
    const std::string created = a.at("createdAt");
    EXPECT_TRUE(created.find("+00:00") != std::string::npos && created.back() != 'Z') << created;
    auto at = db::parse_rfc3339(created);
    ASSERT_TRUE(at);
    EXPECT_LE(before.to_ms(), at->to_ms());
    EXPECT_LE(at->to_ms(), after.to_ms());
  }
  EXPECT_EQ(approvals[0].at("id"), "id-0");
  EXPECT_EQ(approvals[1].at("id"), "id-2");
  EXPECT_EQ(approvals[0].at("entityId"), "p0");
  EXPECT_EQ(approvals[0].at("label"), "p0 label");

  EXPECT_EQ(json::to_compact(s.at("mappings")),
            R"([{"logicalId":"g-many","paths":["/r1","/r2","/r3"]},{"logicalId":"g-none"},)"
            R"({"logicalId":"p-a","path":"/a"},{"logicalId":"p-b","path":"/work/b"},)"
            R"({"logicalId":"shared","path":"/g1"}])");
  // Nothing is ever null.
  std::function<void(const json::Value&)> no_nulls = [&](const json::Value& v) {
    EXPECT_FALSE(v.is_null());
    if (v.is_structured()) {
      for (const auto& item : v) no_nulls(item);
    }
  };
  no_nulls(s);
}

TEST_F(PublicState, CaptureRunsOnceAndItsFailureIsReturned) {
  ce::StoredConfig config = config_;
  config.last_success_at = db::Instant{1'700'000'000, 0};
  config.last_local_digest = cd::snapshot_digest(model_.snapshot);
  config.include_memory = true;
  save(config);
  const json::Value s = state();
  EXPECT_EQ(model_.captures, 1);
  EXPECT_EQ(s.at("status"), "upToDate");
  EXPECT_EQ(s.at("preview").at("supported"), 2);
  EXPECT_TRUE(model_.last_selection.is_selected("memory"));
  EXPECT_FALSE(model_.last_selection.is_selected("credentials"));

  model_.capture_error = "CONFIG_SYNC_IO: cannot read skills";
  auto failed = ce::public_state(st(), model_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "CONFIG_SYNC_IO: cannot read skills");
}

TEST_F(PublicState, InterruptedApplyIsRecoveredWhenTheSyncLockIsFree) {
  ce::PendingBundle applying = bundle_with({false}, false);
  applying.journal_state = "applying";

  // Recovery that succeeds: it finishes the apply (pending gone, configuration saved), and the
  // state shows the outcome.
  model_.recover = [&](state::AppState& s, const ce::StoredConfig& c,
                       const config_sync::crypto::Key&, const ce::PendingBundle& b) -> Status {
    EXPECT_EQ(b, applying);
    EXPECT_FALSE(s.config_sync_lock->try_lock()) << "recovery runs under the sync lock";
    ce::StoredConfig done = c;
    done.last_success_at = db::Instant{1'800'000'000, 0};
    done.last_revision_id = b.remote_revision_id;
    if (auto r = ce::save_config(s, done); !r) return r;
    return ce::clear_pending(s);
  };
  ASSERT_TRUE(ce::store_pending(st(), key_, applying));
  json::Value s = state();
  EXPECT_EQ(model_.recoveries, 1);
  EXPECT_EQ(s.at("status"), "upToDate");
  EXPECT_EQ(s.at("lastRevisionId"), "rev-2");
  EXPECT_TRUE(s.at("pendingApprovals").empty());
  EXPECT_TRUE(st().config_sync_lock->try_lock());  // released again
  st().config_sync_lock->unlock();

  // Recovery that fails: the failure is stored and shown; the bundle is read again.
  save(config_);
  ASSERT_TRUE(ce::store_pending(st(), key_, applying));
  model_.recover = [](auto&, auto&, auto&, auto&) -> Status {
    return fail_text("CONFIG_SYNC_DEPENDENCY_BROKEN: provider is missing");
  };
  s = state();
  EXPECT_EQ(model_.recoveries, 2);
  EXPECT_EQ(s.at("lastError"), "CONFIG_SYNC_DEPENDENCY_BROKEN: provider is missing");
  EXPECT_EQ(s.at("status"), "awaitingActivation");
  auto stored = ce::load_config(st());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->last_error, "CONFIG_SYNC_DEPENDENCY_BROKEN: provider is missing");
  EXPECT_TRUE((*stored)->last_error_code.has_value());

  // While someone holds the sync lock, the bundle is left to the holder and shown as stored.
  save(config_);
  int recoveries = model_.recoveries;
  model_.recover = [](auto&, auto&, auto&, auto&) -> Status { return {}; };
  {
    runtime::FairLock held(*st().config_sync_lock);
    s = state();
    EXPECT_EQ(model_.recoveries, recoveries);
    EXPECT_EQ(s.at("status"), "awaitingActivation");
    EXPECT_EQ(s.at("pendingApprovals").size(), 1u);
    EXPECT_FALSE(s.contains("lastError"));
  }
  s = state();
  EXPECT_EQ(model_.recoveries, recoveries + 1);
}

// The state right after a bundle was stored (answered from the memory of that write) is the
// state a fresh read of the file gives: here the file is replaced by a byte-identical copy,
// which only a full read can answer.
TEST_F(PublicState, StateAfterAWriteEqualsAFreshRead) {
  ce::StoredConfig config = config_;
  config.last_local_digest.reset();
  save(config);
  ce::PendingBundle b = bundle_with({false, true, false}, true);
  b.approvals[2].entity = sample_entity("projects", "p", R"({"projectLogicalId":"P"})");
  auto [tx, rx] = runtime::make_queue<std::string>();
  // Approval times are the time of showing; they are left out of the comparison.
  auto without_times = [](json::Value s) {
    for (auto& a : s.at("pendingApprovals")) a.erase("createdAt");
    return s;
  };
  for (const char* journal : {"staged", "applying"}) {
    SCOPED_TRACE(journal);
    b.journal_state = journal;
    ASSERT_TRUE(ce::store_pending(st(), key_, b));
    ce::send_state_notification(tx, st(), model_);
    auto line = rx.try_recv();
    ASSERT_TRUE(line);
    auto notified = json::parse(std::string_view(*line).substr(0, line->size() - 1));
    ASSERT_TRUE(notified);

    const std::filesystem::path file = state_dir() / "pending.bin";
    auto bytes = platform::read_file(file);
    ASSERT_TRUE(bytes);
    if (std::string_view(journal) == "applying") {
      // The recovery then has finished the apply; store the file as it was before it.
      ASSERT_TRUE(ce::store_pending(st(), key_, b));
      bytes = platform::read_file(file);
      ASSERT_TRUE(bytes);
    }
    ASSERT_TRUE(platform::replace_file(file, *bytes));
    const json::Value fresh = state();
    EXPECT_EQ(without_times(notified->at("params")), without_times(fresh));
    EXPECT_EQ(fresh.at("pendingApprovals").size(), 2u);
  }
}

TEST_F(PublicState, NotificationCarriesTheStateOrNothing) {
  auto [tx, rx] = runtime::make_queue<std::string>();
  ce::send_state_notification(tx, st(), model_);
  auto line = rx.try_recv();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(R"({"jsonrpc":"2.0","method":"configSync.changed","params":{)"))
      << *line;
  EXPECT_TRUE(line->ends_with("}\n"));
  auto parsed = json::parse(std::string_view(*line).substr(0, line->size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("params"), state());

  // A state that cannot be computed sends nothing.
  model_.capture_error = "CONFIG_SYNC_IO: broken";
  ce::send_state_notification(tx, st(), model_);
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace

// Applying remote bundles on a real device: write order, skip rules, the local-versus-remote
// decision, approvals for missing mappings and dependencies, arrivals switched off, the new
// base and the pending file.
#include "config_sync/engine/apply/apply.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "apply_fixture.h"
#include "common/files.h"
#include "config_sync/engine/apply/entity.h"
#include "db/project_group_memory.h"
#include "db/project_memory.h"
#include "providers/repository.h"
#include "scheduled/runs.h"
#include "scheduled/tasks.h"

namespace {

using namespace apply_test;
using ca::Decision;

cd::PortableEntity provider_entity(const std::string& id, const std::string& name,
                                   bool secret_bearing = false,
                                   std::optional<std::string> key = std::nullopt) {
  json::Value p = {{"id", id}, {"name", name}, {"baseUrl", "https://api.example.test"}};
  if (key) p["portableApiKey"] = *key;
  return cd::entity("providers", "provider:" + id, name, p, secret_bearing, secret_bearing, false,
                    {});
}

// A project skill whose project has no local folder yet: its apply waits for a mapping.
cd::PortableEntity unmapped_skill(const std::string& body_id) {
  return cd::entity("skills", "skill:remote-lint", "lint",
                    {{"id", "lint"},
                     {"name", "lint"},
                     {"description", "Lint"},
                     {"level", "project"},
                     {"bodyResourceId", body_id},
                     {"projectLogicalId", "project:unmapped"}},
                    true, false, true, {body_id});
}

cd::PortableEntity subagent_entity(const std::string& name, const std::string& body_id) {
  json::Value p = {{"id", name},
                   {"name", name},
                   {"description", "Remote helper"},
                   {"tools", {"Read"}},
                   {"bodyResourceId", body_id}};
  return cd::entity("subagents", "subagent:" + name, name, p, true, false, false, {body_id});
}

std::optional<providers::model::ProviderPublic> provider(state::AppState& st,
                                                         const std::string& id) {
  auto p = providers::repository::get_provider(st.db, st.secrets, id);
  EXPECT_TRUE(p) << p.error().message;
  return p ? *p : std::nullopt;
}

TEST_F(ApplyTest, WritesByPriorityAndRecordsTheOutcome) {
  const std::string folder = dev_.folder("alpha");
  config_.project_mappings["project:remote-alpha"] = folder;
  auto b = bundle_of({
      cd::entity("application", "application", "Application preferences",
                 {{"theme", "dark"}, {"defaultProviderId", "prov-1"}}, false, false, false, {}),
      cd::entity("projects", "project:project:remote-alpha", "alpha",
                 {{"logicalId", "project:remote-alpha"}, {"name", "alpha"}, {"pinned", false}},
                 true, false, true, {}),
      provider_entity("prov-1", "Remote"),
  });
  config_.last_error = "CONFIG_SYNC_NETWORK: down";
  config_.retry_count = 3;
  ca::ApplyReport report;
  ASSERT_TRUE(run(b, local(), nullptr, &report));

  ASSERT_EQ(report.decisions.size(), 3u);
  EXPECT_EQ(report.decisions[0].first.first, "projects");
  EXPECT_EQ(report.decisions[1].first.first, "providers");
  EXPECT_EQ(report.decisions[2].first.first, "application");
  for (const auto& [k, d] : report.decisions) EXPECT_EQ(d, Decision::kApply) << k.second;
  EXPECT_EQ(report.captures, 4u);  // one per entity, one after

  EXPECT_TRUE(db::repositories::project_path(st().db, 1).value());
  EXPECT_TRUE(provider(st(), "prov-1"));
  EXPECT_EQ(st().db.get_setting("app").value()->at("defaultProviderId"), "prov-1");

  EXPECT_FALSE(pending());
  auto stored = base();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entities, b.manifest.entities);
  EXPECT_EQ(stored->revision_id, "remote-rev");
  auto saved = ce::load_config(st()).value();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->last_revision_id, "remote-head");
  EXPECT_FALSE(saved->last_error || saved->next_retry_at || saved->local_change_seen_at);
  EXPECT_EQ(saved->retry_count, 0u);
  ASSERT_TRUE(saved->last_success_at);
  EXPECT_EQ(saved->last_local_digest, cd::snapshot_digest(snapshot()));
  EXPECT_EQ(*saved, config_);
}

TEST_F(ApplyTest, DeselectedDismissedAndWaitingEntitiesAreLeftAlone) {
  const std::string body = "Help remotely.";
  const std::string body_id = config_sync::crypto::object_id(test_key(), body);
  auto dismissed = subagent_entity("dismissed", body_id);
  auto newer = subagent_entity("newer", body_id);
  auto waiting = subagent_entity("waiting", body_id);
  auto deselected = provider_entity("prov-off", "Off");
  auto b = bundle_of({dismissed, newer, waiting, deselected}, {{body_id, bytes(body)}});
  b.approvals.push_back({"a-1", waiting, std::string(ce::kReasonNewDevice), false});
  config_.categories = {{"providers", false}};
  config_.dismissed[ce::dismissal_key(dismissed)] = dismissed.digest;
  config_.dismissed[ce::dismissal_key(newer)] = std::string(64, '0');  // an older version

  ca::ApplyReport report;
  ASSERT_TRUE(run(b, local(), nullptr, &report));
  std::map<std::string, Decision> by_id;
  for (const auto& [k, d] : report.decisions) by_id[k.second] = d;
  EXPECT_EQ(by_id.at("provider:prov-off"), Decision::kSkipDeselected);
  EXPECT_EQ(by_id.at("subagent:dismissed"), Decision::kSkipDismissed);
  EXPECT_EQ(by_id.at("subagent:newer"), Decision::kApply);
  EXPECT_EQ(by_id.at("subagent:waiting"), Decision::kSkipWaiting);
  EXPECT_FALSE(provider(st(), "prov-off"));
  EXPECT_FALSE(st().subagents.find("dismissed").value());
  EXPECT_TRUE(st().subagents.find("newer").value());
  EXPECT_FALSE(st().subagents.find("waiting").value());

  // The waiting approval keeps the bundle staged; skipped entities keep no place in the base.
  auto left = pending();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->journal_state, ce::kJournalStaged);
  ASSERT_EQ(left->approvals.size(), 1u);
  EXPECT_EQ(left->approvals[0].approval_id, "a-1");
  EXPECT_EQ(base()->entities.size(), 1u);

  // Approved: the next apply writes it and nothing waits any more.
  left->approvals[0].approved = true;
  left->journal_state = std::string(ce::kJournalApplying);
  auto stored_base = base();
  ASSERT_TRUE(stored_base);
  ASSERT_TRUE(run(*left, local(), &*stored_base));
  EXPECT_TRUE(st().subagents.find("waiting").value());
  EXPECT_FALSE(pending());
}

// A staged store begun before the apply stands in for the apply's own only when the walk parks
// nothing, and only when it can be committed; either way pending.bin ends as the apply stores
// it, and no temporary file is left behind.
TEST_F(ApplyTest, AStagedStoreBegunAheadIsUsedOnlyWhenTheWalkLeavesItsApprovals) {
  const std::string body = "Help remotely.";
  const std::string body_id = config_sync::crypto::object_id(test_key(), body);
  auto waiting = subagent_entity("waiting", body_id);
  auto approved = subagent_entity("approved", body_id);
  const std::string lint_id = config_sync::crypto::object_id(test_key(), "Lint it.");
  auto unmapped = unmapped_skill(lint_id);
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(ce::local_path(st(), "")))
      if (f.path().filename().string().starts_with(".")) names.push_back(f.path().string());
    return names;
  };
  struct Case {
    const char* name;
    bool parks_another;  // the walk adds an approval the guess does not have
    bool spent;          // the write was committed already, so the apply's commit fails
  };
  for (const Case& c : {Case{"guess holds", false, false}, Case{"walk parks another", true, false},
                        Case{"commit fails", false, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<cd::PortableEntity> entities = {waiting, approved};
    std::map<std::string, std::vector<uint8_t>> resources = {{body_id, bytes(body)}};
    if (c.parks_another) {
      entities.push_back(unmapped);
      resources[lint_id] = bytes("Lint it.");
    }
    auto b = bundle_of(entities, resources);
    b.approvals.push_back({"a-1", waiting, std::string(ce::kReasonNewDevice), false});
    b.approvals.push_back({"a-2", approved, std::string(ce::kReasonNewDevice), true});
    b.conflicts.push_back(
        {"subagents", "subagent:waiting", "waiting", "local-digest", "remote-digest", "conflict"});
    ASSERT_TRUE(ce::clear_pending(st()));

    auto ahead = ce::start_staged_ahead(st(), test_key(), b, b.resources);
    ASSERT_TRUE(ahead) << ahead.error().message;
    ASSERT_TRUE(*ahead);
    if (c.spent) {
      ASSERT_TRUE((*ahead)->commit());
    }
    ASSERT_TRUE(run(b, local(), nullptr, nullptr, {.staged_ahead = ahead->get()}));

    ce::PendingBundle expected = b;
    expected.journal_state = std::string(ce::kJournalStaged);
    expected.approvals = {b.approvals[0]};
    if (c.parks_another) {
      auto left = pending();
      ASSERT_TRUE(left);
      ASSERT_EQ(left->approvals.size(), 2u);
      EXPECT_EQ(left->approvals[1].reason, ce::kReasonMapping);
      expected.approvals.push_back(left->approvals[1]);
    }
    EXPECT_EQ(pending(), expected);
    if (!c.parks_another && !c.spent) {
      // Used: the apply committed it.
      auto again = (*ahead)->commit();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, "pending bundle write already committed");
    }
    ahead->reset();  // not used: dropped, leaving the apply's file alone
    EXPECT_EQ(leftovers(), std::vector<std::string>());
    EXPECT_EQ(pending(), expected);
  }

  // Nothing waiting, nothing begun: the apply removes pending.bin.
  auto b = bundle_of({approved}, {{body_id, bytes(body)}});
  b.approvals.push_back({"a-2", approved, std::string(ce::kReasonNewDevice), true});
  auto none = ce::start_staged_ahead(st(), test_key(), b, b.resources);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
}

TEST_F(ApplyTest, LocalStateSinceTheMergeDecides) {
  // A provider edited here after the merge, a subagent deleted here before it, a subagent
  // unchanged here that the remote deleted, and a tombstone both sides agree on.
  auto p = providers::repository::create_provider_with_id(st().db, st().secrets, "mine",
                                                          {.name = "Mine"});
  ASSERT_TRUE(p);
  user_subagents::UserSubagentInput in{.name = "keeper",
                                       .description = "d",
                                       .body = "Keep.",
                                       .tools = std::vector<std::string>{"Read"}};
  ASSERT_TRUE(st().subagents.create(in));
  in.name = "gone";
  ASSERT_TRUE(st().subagents.create(in));
  cd::RevisionManifest before = local();
  const cd::PortableEntity mine = *find_in(before, "providers", "provider:mine");
  const cd::PortableEntity keeper = *find_in(before, "subagents", "subagent:keeper");
  const cd::PortableEntity gone = *find_in(before, "subagents", "subagent:gone");
  // The merge saw "gone" as deleted here.
  ASSERT_TRUE(st().subagents.remove("gone"));
  for (auto& e : before.entities)
    if (e.entity_id == "subagent:gone") e = tombstone(e);
  const cd::PortableEntity old =
      cd::entity("subagents", "subagent:old", "old", {{"id", "old"}}, true, false, false, {});
  before.entities.push_back(tombstone(old));
  cd::sort_by_entity_key(before.entities);
  ASSERT_TRUE(providers::repository::update_provider(st().db, st().secrets,
                                                     {.id = "mine", .name = "Mine, edited"}));

  auto remote_mine = provider_entity("mine", "Mine remotely");
  auto b = bundle_of({remote_mine, tombstone(keeper), gone, tombstone(old)},
                     {{gone.resource_ids[0], bytes("Keep.")}});
  ca::ApplyReport report;
  ASSERT_TRUE(run(b, before, nullptr, &report));
  std::map<std::string, Decision> by_id;
  for (const auto& [k, d] : report.decisions) by_id[k.second] = d;
  EXPECT_EQ(by_id.at("provider:mine"), Decision::kSkip);        // the local edit wins
  EXPECT_EQ(by_id.at("subagent:gone"), Decision::kSkip);        // the deletion is not undone
  EXPECT_EQ(by_id.at("subagent:old"), Decision::kAcknowledge);  // deleted on both sides
  EXPECT_EQ(by_id.at("subagent:keeper"), Decision::kApply);     // the remote deletion
  EXPECT_EQ(provider(st(), "mine")->name, "Mine, edited");
  EXPECT_FALSE(st().subagents.find("gone").value());
  // A remote deletion of an item unchanged here removes it here, and the base records it.
  EXPECT_FALSE(st().subagents.find("keeper").value());
  auto stored = base();
  ASSERT_TRUE(stored);
  ASSERT_NE(find_in(*stored, "subagents", "subagent:keeper"), nullptr);
  EXPECT_TRUE(find_in(*stored, "subagents", "subagent:keeper")->deleted);
  EXPECT_EQ(find_in(*stored, "providers", "provider:mine"), nullptr);
  EXPECT_EQ(find_in(*stored, "subagents", "subagent:gone"), nullptr);
  EXPECT_NE(find_in(*stored, "subagents", "subagent:old"), nullptr);
}

TEST_F(ApplyTest, MissingMappingsAndProvidersWaitAsApprovals) {
  const std::string body_id = config_sync::crypto::object_id(test_key(), "Lint it.");
  auto skill = unmapped_skill(body_id);
  auto settings =
      cd::entity("application", "application", "Application preferences",
                 {{"theme", "light"}, {"defaultProviderId", "nowhere"}}, false, false, false, {});
  auto other = provider_entity("prov-2", "Two");
  auto b = bundle_of({skill, settings, other}, {{body_id, bytes("Lint it.")}});
  // The settings entity already waits (approved by the user): it is parked again.
  b.approvals.push_back({"s-1", settings, std::string(ce::kReasonSecurityChange), true});
  ASSERT_TRUE(st().db.set_setting("app", parse(R"({"theme":"dark"})")));

  ca::ApplyReport report;
  ASSERT_TRUE(run(b, local(), nullptr, &report));
  EXPECT_TRUE(provider(st(), "prov-2"));
  EXPECT_EQ(st().db.get_setting("app").value()->at("theme"), "dark");  // nothing written
  auto left = pending();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->journal_state, ce::kJournalStaged);
  ASSERT_EQ(left->approvals.size(), 2u);
  EXPECT_EQ(left->approvals[0].approval_id, "s-1");
  EXPECT_EQ(left->approvals[0].reason, ce::kReasonDependency);
  EXPECT_FALSE(left->approvals[0].approved);
  EXPECT_EQ(left->approvals[1].reason, ce::kReasonMapping);
  EXPECT_EQ(left->approvals[1].entity, skill);
  EXPECT_EQ(left->manifest, b.manifest);
  EXPECT_EQ(left->resources, b.resources);
  ASSERT_EQ(base()->entities.size(), 1u);  // only the provider is settled

  // Mapped and the provider there: both written, nothing waits.
  config_.project_mappings["project:unmapped"] = dev_.folder("lintable");
  ASSERT_TRUE(providers::repository::create_provider_with_id(st().db, st().secrets, "nowhere",
                                                             {.name = "Now here"}));
  for (auto& a : left->approvals) a.approved = true;
  auto stored_base = base();
  ASSERT_TRUE(stored_base);
  ASSERT_TRUE(run(*left, local(), &*stored_base));
  EXPECT_FALSE(pending());
  EXPECT_EQ(st().db.get_setting("app").value()->at("theme"), "light");
  EXPECT_TRUE(st().skills
                  .find("lint", agent_capabilities::CapabilityLevel::kProject,
                        config_.project_mappings["project:unmapped"])
                  .value());
}

TEST_F(ApplyTest, ArrivalsWhoseSecretsStayedBehindAreSwitchedOff) {
  const std::string alpha = dev_.folder("alpha");
  config_.project_mappings["project:a"] = alpha;
  auto keyless = provider_entity("keyless", "Keyless", true);
  auto keyed = provider_entity("keyed", "Keyed", true, "sk-remote");
  auto server = [](const std::string& id, json::Value extra) {
    json::Value p = {{"id", id},         {"label", id},     {"transport", "stdio"},
                     {"command", "srv"}, {"enabled", true}, {"level", "global"}};
    p.update(extra);
    return cd::entity("mcp", "mcp:global:" + cd::stable_id("id", "global:" + id), id, p, true, true,
                      false, {});
  };
  auto stripped = server("stripped", {{"envKeys", {"TOKEN"}}});
  auto carried = server("carried", {{"env", {{"TOKEN", "t"}}}});
  auto task = cd::entity("automation", "automation:t-1", "Nightly",
                         {{"id", "t-1"},
                          {"title", "Nightly"},
                          {"prompt", "run"},
                          {"cadence", "manual"},
                          {"workspaceProjectLogicalId", "project:a"}},
                         true, true, true, {});
  auto b = bundle_of({keyless, keyed, stripped, carried, task});
  ASSERT_TRUE(run(b, local()));

  EXPECT_FALSE(provider(st(), "keyless")->enabled);
  EXPECT_TRUE(provider(st(), "keyed")->enabled);
  EXPECT_EQ(st().secrets.get("secret:provider:keyed:api_key").value(), "sk-remote");
  auto mcp = [&](const char* id) {
    return st()
        .mcp_servers.find(id, agent_capabilities::CapabilityLevel::kGlobal, std::nullopt)
        .value();
  };
  EXPECT_FALSE(mcp("stripped")->enabled);
  EXPECT_TRUE(mcp("carried")->enabled);
  auto t = scheduled::get_task(st().db, "t-1").value();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->enabled);
  EXPECT_EQ(t->workspace_path, alpha);

  // Known here: updated, not switched off again.
  ASSERT_TRUE(scheduled::update_task(st().db, {{"id", "t-1"}, {"enabled", true}}));
  ASSERT_TRUE(providers::repository::update_provider(st().db, st().secrets,
                                                     {.id = "keyless", .enabled = true}));
  json::Value p2 = task.payload;
  p2["title"] = "Nightly, renamed";
  auto task2 = cd::entity("automation", "automation:t-1", "Nightly", p2, true, true, true, {});
  auto keyless2 = provider_entity("keyless", "Keyless renamed", true);
  ASSERT_TRUE(run(bundle_of({task2, keyless2}), local()));
  EXPECT_TRUE(scheduled::get_task(st().db, "t-1").value()->enabled);
  EXPECT_EQ(scheduled::get_task(st().db, "t-1").value()->title, "Nightly, renamed");
  EXPECT_TRUE(provider(st(), "keyless")->enabled);
  EXPECT_EQ(provider(st(), "keyless")->name, "Keyless renamed");
}

TEST_F(ApplyTest, MemoryProjectsGroupsAndInstructions) {
  const std::string r0 = dev_.folder("r0"), r1 = dev_.folder("r1"), solo = dev_.folder("solo");
  config_.project_group_mappings["project-group:G"] = {r0, r1};
  config_.project_mappings["project:S"] = solo;
  config_.include_memory = true;
  auto group =
      cd::entity("projects", "project-group:x", "Team",
                 {{"logicalId", "project-group:G"},
                  {"name", "Team"},
                  {"pinned", false},
                  {"roots", parse(R"([{"name":"r0","position":0},{"name":"r1","position":1}])")}},
                 true, false, true, {});
  auto legacy_memory = cd::entity("memory", "memory:project-group:G", "Team",
                                  {{"projectGroupLogicalId", "project-group:G"},
                                   {"projectGroupName", "Team"},
                                   {"memory", {{"content", "Old style text"}}}},
                                  false, true, true, {});
  auto project_memory = cd::entity(
      "memory", "memory:project:S", "solo",
      {{"projectLogicalId", "project:S"},
       {"memory",
        {{"content", "x"}, {"entries", parse(R"([{"id":"e1","title":"T","content":"C"}])")}}}},
      false, true, true, {});
  auto root_instructions = cd::entity("instructions", "instructions:project:R1", "r1",
                                      {{"scope", "project"},
                                       {"projectLogicalId", "R1"},
                                       {"projectGroupLogicalId", "project-group:G"},
                                       {"projectRootPosition", 1},
                                       {"content", "Second root rules"}},
                                      true, true, true, {});
  auto group_instructions = cd::entity("instructions", "project-group:x", "Team",
                                       {{"projectGroupLogicalId", "project-group:G"},
                                        {"projectGroupName", "Team"},
                                        {"content", "Team rules"}},
                                       false, true, true, {});
  auto global = cd::entity("instructions", "instructions:global", "Global instructions",
                           {{"scope", "global"}, {"content", "Everywhere"}}, true, true, false, {});
  ASSERT_TRUE(run(bundle_of({group, legacy_memory, project_memory, root_instructions,
                             group_instructions, global}),
                  local()));

  auto g = db::project_groups::stored_project_group_for_path(st().db, r0).value();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "Team");
  EXPECT_EQ(g->roots.size(), 2u);
  auto gm = db::project_groups::get_project_group_memory(st().db, g->id).value();
  ASSERT_TRUE(gm.entries);
  ASSERT_EQ(gm.entries->size(), 1u);
  EXPECT_EQ((*gm.entries)[0].id, "imported-content");
  EXPECT_EQ((*gm.entries)[0].title, "Imported memory");
  EXPECT_EQ((*gm.entries)[0].content, "Old style text");
  auto pm = db::repositories::get_project_memory(st().db, solo).value();
  ASSERT_TRUE(pm.entries);
  EXPECT_EQ((*pm.entries)[0].id, "e1");
  EXPECT_EQ(test_files::read(std::filesystem::path(r1) / "AGENTS.md"), "Second root rules");
  EXPECT_EQ(db::project_groups::get_project_group_instructions(st().db, g->id).value(),
            "Team rules");
  EXPECT_EQ(test_files::read(dev_.global_instructions()), "Everywhere");

  // Tombstones: the group goes (its folders' project rows stay), the files go, the group's
  // memory empties.
  auto single = cd::entity("projects", "project:project:S", "solo",
                           {{"logicalId", "project:S"}, {"name", "solo"}, {"pinned", false}}, true,
                           false, true, {});
  ASSERT_TRUE(run(bundle_of({single}), local()));
  ASSERT_TRUE(run(bundle_of({tombstone(single), tombstone(root_instructions), tombstone(global),
                             tombstone(project_memory), tombstone(group)}),
                  local()));
  EXPECT_FALSE(db::project_groups::stored_project_group_for_path(st().db, r0).value());
  EXPECT_TRUE(db::repositories::canonical_project_path(solo));
  auto projects = db::repositories::list_projects(st().db).value();
  EXPECT_EQ(projects.size(), 3u);  // r0, r1, solo: a project tombstone never removes a row
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r1) / "AGENTS.md"));
  EXPECT_FALSE(std::filesystem::exists(dev_.global_instructions()));
  EXPECT_FALSE(db::repositories::get_project_memory(st().db, solo).value().entries);
}

TEST_F(ApplyTest, PluginEntitiesOnlyChangeIntents) {
  auto intent = cd::entity("plugins", "plugin:acme.tool", "Tool",
                           {{"id", "acme.tool"}, {"version", "2.0.0"}}, true, false, false, {});
  auto noid =
      cd::entity("plugins", "plugin:beta", "Beta", {{"version", "1"}}, true, false, false, {});
  ASSERT_TRUE(run(bundle_of({intent, noid}), local()));
  EXPECT_EQ(config_.plugin_intents.at("acme.tool"), intent.payload);
  EXPECT_EQ(config_.plugin_intents.at("beta"), noid.payload);
  EXPECT_TRUE(st().plugins.entries().empty());  // nothing installed
  EXPECT_EQ(ce::load_config(st()).value()->plugin_intents, config_.plugin_intents);
  auto stored_base = base();
  ASSERT_TRUE(stored_base);
  ASSERT_TRUE(run(bundle_of({tombstone(intent)}), local(), &*stored_base));
  EXPECT_FALSE(config_.plugin_intents.contains("acme.tool"));
  auto bad = cd::entity("plugins", "plugin:", "x", json::Value::array(), true, false, false, {});
  auto r = ca::apply_entity(st(), config_, {}, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CONFIG_SYNC_INVALID: plugin entity id is invalid");
}

TEST_F(ApplyTest, AnOwnersRefusalEndsTheApplyAndKeepsTheJournal) {
  auto owned = providers::repository::create_provider_with_id(st().db, st().secrets, "owned",
                                                              {.name = "Owned"});
  ASSERT_TRUE(owned);
  ASSERT_TRUE(st().db.conn.execute_batch(
      "UPDATE providers SET owner_plugin_id = 'acme' WHERE id = 'owned'"));
  auto b =
      bundle_of({provider_entity("first", "First"), tombstone(provider_entity("owned", "Owned")),
                 provider_entity("zlast", "Last")});
  ASSERT_TRUE(ce::store_pending(st(), test_key(), b));
  auto r = run(b, cd::RevisionManifest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("PROVIDER_OWNED_BY_PLUGIN", 0), 0u) << r.error().message;
  EXPECT_TRUE(provider(st(), "first"));   // written before the refusal
  EXPECT_FALSE(provider(st(), "zlast"));  // never reached
  EXPECT_EQ(pending()->journal_state, ce::kJournalApplying);
  EXPECT_FALSE(base());
}

TEST_F(ApplyTest, ADeletedTaskThatIsRunningEndsTheApplyUntilItStops) {
  auto task = scheduled::create_task(st().db, parse(R"({"title":"Busy","prompt":"p"})"));
  ASSERT_TRUE(task);
  const cd::RevisionManifest before = local();
  const cd::PortableEntity* mine = find_in(before, "automation", "automation:" + task->id);
  ASSERT_NE(mine, nullptr);
  auto run_id = scheduled::begin_run(st().db, task->id, std::nullopt);
  ASSERT_TRUE(run_id);
  auto b = bundle_of({tombstone(*mine)});
  b.local_before = before;
  ASSERT_TRUE(ce::store_pending(st(), test_key(), b));
  auto r = run(b, before);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "cannot delete a running task");
  EXPECT_EQ(pending()->journal_state, ce::kJournalApplying);
  EXPECT_TRUE(scheduled::get_task(st().db, task->id).value());

  // Once the run is over, the journal recovery deletes it.
  ASSERT_TRUE(scheduled::finish_run(st().db, *run_id, "completed", std::nullopt));
  auto again = ca::recover_import_journal(st(), config_, test_key(), *pending());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(scheduled::get_task(st().db, task->id).value());
  EXPECT_FALSE(pending());
}

TEST(AcknowledgedManifest, ConflictCopiesCollapseToTheLaterOne) {
  auto local_copy = cd::entity("providers", "provider:p:local", "P (local)", {{"name", "L"}}, false,
                               false, false, {});
  auto remote_copy = cd::entity("providers", "provider:p:remote", "P (remote)", {{"name", "R"}},
                                false, false, false, {});
  auto kept = cd::entity("skills", "skill:k", "k", {{"id", "k"}}, true, false, false, {});
  auto old =
      cd::entity("providers", "provider:p", "P", {{"name", "base"}}, false, false, false, {});
  cd::RevisionManifest base = manifest_of({old, kept}, "base-rev");
  cd::RevisionManifest bundle = manifest_of({local_copy, remote_copy}, "next-rev");
  bundle.parents = {"base-rev"};
  bundle.resource_ids = {"r1"};
  auto out = ca::acknowledged_manifest(
      &base, bundle, {{"providers", "provider:p:local"}, {"providers", "provider:p:remote"}});
  ASSERT_EQ(out.entities.size(), 2u);
  const cd::PortableEntity& p = out.entities[0];
  EXPECT_EQ(p.entity_id, "provider:p");
  EXPECT_EQ(p.payload, remote_copy.payload);
  EXPECT_EQ(p.digest, cd::digest_entity("providers", "provider:p", false, false, false, false,
                                        p.payload, {}));
  EXPECT_EQ(out.entities[1], kept);
  EXPECT_EQ(out.revision_id, "next-rev");
  EXPECT_EQ(out.parents, bundle.parents);
  EXPECT_EQ(out.resource_ids, bundle.resource_ids);
  EXPECT_EQ(out.created_at, bundle.created_at);
}

TEST(ApplyPriority, Table) {
  const std::pair<const char*, int> cases[] = {
      {"projects", 10}, {"providers", 20}, {"instructions", 30}, {"mcp", 40},
      {"skills", 40},   {"subagents", 40}, {"memory", 40},       {"automation", 40},
      {"plugins", 50},  {"future", 60},    {"application", 90},  {"Projects", 60}};
  for (const auto& [d, p] : cases) EXPECT_EQ(ca::apply_priority(d), p) << d;
}

TEST_F(ApplyTest, FolderMappingRules) {
  const std::string a = dev_.folder("a"), b = dev_.folder("b");
  const std::string missing = (dev_.base() / "work" / "missing").string();
  config_.project_group_mappings = {{"g", {a, b}}, {"empty", {}}, {"gone", {a, missing}}};
  config_.project_mappings = {{"p", b}, {"g", missing}, {"lost", missing}};
  struct Case {
    const char* payload;
    std::optional<std::vector<std::string>> paths;
    std::optional<std::string> one;
    const char* error;
  };
  const Case cases[] = {
      {R"({"name":"x"})", std::nullopt, std::nullopt, nullptr},
      {R"([1])", std::nullopt, std::nullopt, nullptr},
      {R"({"projectLogicalId":"p"})", std::vector<std::string>{b}, b, nullptr},
      // Group mappings come first, whatever member names the id.
      {R"({"logicalId":"g"})", std::vector<std::string>{a, b}, a, nullptr},
      {R"({"projectLogicalId":"p","projectGroupLogicalId":"g","projectRootPosition":1})",
       std::vector<std::string>{a, b}, b, nullptr},
      {R"({"projectGroupLogicalId":"g","projectRootPosition":2})", std::vector<std::string>{a, b},
       std::nullopt, "CONFIG_SYNC_MAPPING_REQUIRED: project root mapping is incomplete"},
      {R"({"projectGroupLogicalId":"g","projectRootPosition":-1})", std::vector<std::string>{a, b},
       a, nullptr},
      {R"({"projectLogicalId":"nope"})", std::nullopt, std::nullopt,
       "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped"},
      {R"({"projectGroupLogicalId":"empty"})", std::nullopt, std::nullopt,
       "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped"},
      {R"({"projectGroupLogicalId":"gone"})", std::nullopt, std::nullopt,
       "CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"},
      {R"({"workspaceProjectLogicalId":"lost"})", std::nullopt, std::nullopt,
       "CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"},
  };
  for (const Case& c : cases) {
    auto all = ca::mapped_project_paths(config_, parse(c.payload));
    auto one = ca::mapped_project_path(config_, parse(c.payload));
    if (c.error && !c.paths) {
      ASSERT_FALSE(all) << c.payload;
      EXPECT_EQ(all.error().message, c.error) << c.payload;
    } else {
      ASSERT_TRUE(all) << c.payload << ": " << all.error().message;
      EXPECT_EQ(*all, c.paths) << c.payload;
    }
    if (c.error) {
      ASSERT_FALSE(one) << c.payload;
      EXPECT_EQ(one.error().message, c.error) << c.payload;
    } else {
      ASSERT_TRUE(one) << c.payload;
      EXPECT_EQ(*one, c.one) << c.payload;
    }
  }
}

TEST(RequiredResource, Errors) {
  const ca::Resources res = {{"ok", bytes("text")}, {"bad", {0xff, 0xfe}}};
  EXPECT_EQ(*ca::required_resource(res, {"ok", "bad"}), "text");
  EXPECT_EQ(ca::required_resource(res, {}).error().message,
            "CONFIG_SYNC_INVALID: portable entity has no resource");
  EXPECT_EQ(ca::required_resource(res, {"none"}).error().message,
            "CONFIG_SYNC_REMOTE: portable resource is missing");
  EXPECT_EQ(ca::required_resource(res, {"bad"}).error().message, "portable resource is not UTF-8");
}

TEST_F(ApplyTest, ApplicationSettingsReplaceExactlyThePortableKeys) {
  ASSERT_TRUE(st().db.set_setting(
      "app", parse(R"({"theme":"dark","fontScale":1.2,"networkProxy":{"mode":"system"},
                      "defaultCommandShell":"bash"})")));
  ASSERT_TRUE(
      providers::repository::create_provider_with_id(st().db, st().secrets, "p1", {.name = "P1"}));
  auto e = cd::entity("application", "application", "Application preferences",
                      parse(R"({"fontScale":1.5,"language":"fr","networkProxy":{"mode":"manual"},
                               "media":{"image":{"model":{"providerId":"p1"}}},
                               "speech":{"tts":{"providerId":"p1"}}})"),
                      false, false, false, {});
  ASSERT_TRUE(ca::apply_entity(st(), config_, {}, e));
  EXPECT_EQ(*st().db.get_setting("app").value(),
            parse(R"({"fontScale":1.5,"language":"fr","networkProxy":{"mode":"system"},
                     "defaultCommandShell":"bash","media":{"image":{"model":{"providerId":"p1"}}},
                     "speech":{"tts":{"providerId":"p1"}}})"));

  struct Case {
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {R"({"promptEnhancementProviderId":"x"})",
       "CONFIG_SYNC_DEPENDENCY: promptEnhancementProviderId references missing provider x"},
      {R"({"media":{"image":{"fallback":{"providerId":"y"}}}})",
       "CONFIG_SYNC_DEPENDENCY: media.image.fallback references missing provider y"},
      {R"({"speech":{"stt":{"providerId":"z"}}})",
       "CONFIG_SYNC_DEPENDENCY: speech.stt references missing provider z"},
  };
  for (const Case& c : cases) {
    auto r = ca::apply_entity(
        st(), config_, {},
        cd::entity("application", "application", "A", parse(c.payload), false, false, false, {}));
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(st().db.get_setting("app").value()->at("language"), "fr");  // untouched by refusals
}

// The capture after the walk. One that wrote nothing takes the domains its decisions captured
// from those captures (made in the same hold of the lock) and stores the digest a new capture
// gives; one that wrote anything, a write its owner refused included, reads every domain again,
// so what it wrote counts in the digest.
TEST_F(ApplyTest, TheCaptureAfterTheWalkIsTakenFromItsOwnCapturesOnlyWhenNothingWasWritten) {
  config_.include_memory = true;
  const std::string alpha = dev_.project("alpha");
  ASSERT_TRUE(db::repositories::set_project_memory(st().db, alpha, "remember this"));
  ASSERT_TRUE(st().db.set_setting("app", parse(R"({"theme":"dark"})")));
  ASSERT_TRUE(
      providers::repository::create_provider_with_id(st().db, st().secrets, "p1", {.name = "P1"}));
  for (const char* name : {"helper", "reviewer"}) {
    user_subagents::UserSubagentInput in;
    in.name = name;
    in.description = std::string("Subagent ") + name;
    in.body = "Steps.";
    ASSERT_TRUE(st().subagents.create(in));
  }
  test_files::write(dev_.global_instructions(), "Be brief.");
  const std::string body = "Remote steps.";
  const std::string body_id = config_sync::crypto::object_id(test_key(), body);

  auto of = [](const cd::LocalSnapshot& s, std::set<std::string> domains) {
    std::vector<cd::PortableEntity> out;
    for (const auto& e : s.manifest.entities)
      if (domains.contains(e.domain)) out.push_back(e);
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::vector<cd::PortableEntity>(const cd::LocalSnapshot&)> entities;
    bool reuses;  // every domain of the bundle is taken from the walk's captures
    const char* key;  // the entity whose decision shows what the walk did
    Decision decision;
  };
  const Case cases[] = {
      {"everything as it is here",
       [](const cd::LocalSnapshot& s) { return s.manifest.entities; }, true, "subagent:helper",
       Decision::kAcknowledge},
      {"subagents and providers as they are here",
       [&](const cd::LocalSnapshot& s) { return of(s, {"subagents", "providers"}); }, true,
       "provider:p1", Decision::kAcknowledge},
      {"a subagent new here",
       [&](const cd::LocalSnapshot& s) {
         auto v = of(s, {"subagents"});
         v.push_back(subagent_entity("newcomer", body_id));
         return v;
       },
       false, "subagent:newcomer", Decision::kApply},
      {"settings whose provider is missing (refused)",
       [&](const cd::LocalSnapshot& s) {
         auto v = of(s, {"providers"});
         v.push_back(cd::entity("application", "application", "Application preferences",
                                {{"defaultProviderId", "absent"}}, false, false, false, {}));
         return v;
       },
       false, "application", Decision::kParked},
  };
  for (const Case& c : cases) {
    const cd::LocalSnapshot here = snapshot();
    auto b = bundle_of(c.entities(here), {{body_id, bytes(body)}});
    ca::ApplyReport report;
    ASSERT_TRUE(run(b, here.manifest, nullptr, &report)) << c.name;
    std::map<std::string, Decision> by_id;
    for (const auto& [k, d] : report.decisions) by_id[k.second] = d;
    ASSERT_TRUE(by_id.contains(c.key)) << c.name;
    EXPECT_EQ(by_id.at(c.key), c.decision) << c.name;
    if (c.reuses) {
      for (const auto& [id, d] : by_id) EXPECT_EQ(d, Decision::kAcknowledge) << c.name << id;
    }
    std::set<std::string> domains;
    for (const auto& e : b.manifest.entities) domains.insert(e.domain);
    EXPECT_EQ(report.reused_domains, c.reuses ? domains.size() : 0u) << c.name;
    if (&c == &cases[0]) {
      EXPECT_EQ(domains.size(), 6u);  // every domain the device has items in
    }
    const std::string now = cd::snapshot_digest(snapshot());
    EXPECT_EQ(config_.last_local_digest, now) << c.name;
    EXPECT_EQ(ce::load_config(st()).value()->last_local_digest, now) << c.name;
    if (c.decision == Decision::kApply) {
      EXPECT_NE(now, cd::snapshot_digest(here)) << c.name;
    }
  }
  EXPECT_TRUE(st().subagents.find("newcomer").value());
}

}  // namespace

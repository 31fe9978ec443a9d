// Two devices: what one captures, merged and applied on the other with project mappings,
// captures there to the same digests; and the entity-by-entity decisions are the same whether
// the capture before each entity reads its domain or everything.
#include <gtest/gtest.h>

#include "apply_fixture.h"
#include "config_sync/merge.h"
#include "db/project_memory.h"
#include "providers/repository.h"
#include "scheduled/tasks.h"

namespace {

using namespace apply_test;

// A device with its own configuration and the environment pointed at it while in scope.
struct Side {
  explicit Side(const std::string& name) : dir("velt-round-" + name), dev(dir.path()) {}
  void enter() {
    home.emplace("HOME", dev.home().string());
    agents.emplace("QUOR_AGENT_AGENTS_DIR", dev.agents().string());
  }
  void leave() {
    agents.reset();
    home.reset();
  }
  test_files::TempDir dir;
  Device dev;
  std::optional<ScopedEnv> home, agents;
};

ce::StoredConfig configured(state::AppState& st) {
  ce::StoredConfig c = engine_test::minimal_config();
  c.categories = {};
  c.include_secrets = true;
  c.include_memory = true;
  EXPECT_TRUE(ce::save_config(st, c));
  return c;
}

cd::LocalSnapshot capture_with(state::AppState& st, const ce::StoredConfig& c) {
  auto s = ci::capture(
      st, test_key(), ce::selection(c), c.include_secrets, c.plugin_intents,
      cd::ProjectIdentityOverrides::from_mappings(c.project_mappings, c.project_group_mappings));
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : cd::LocalSnapshot{};
}

void fill(Device& dev) {
  state::AppState& st = dev.st();
  const std::string alpha = dev.project("alpha");
  ASSERT_TRUE(db::repositories::set_project_memory(st.db, alpha, "Alpha facts"));
  test_files::write(std::filesystem::path(alpha) / "AGENTS.md", "Alpha rules");
  test_files::write(dev.global_instructions(), "Global rules");
  ASSERT_TRUE(st.db.set_setting("app", parse(R"({"theme":"dark","fontScale":1.25})")));
  providers::model::ProviderCreateInput p{.name = "Vendor"};
  p.secret_value = "sk-round";
  p.headers = providers::model::HeaderMap{{"x-team", "blue"}};
  ASSERT_TRUE(providers::repository::create_provider_with_id(st.db, st.secrets, "vendor", p));
  mcp_servers::McpServerInput m;
  m.id = "docs";
  m.label = "Docs";
  m.level = "project";
  m.project_path = alpha;
  m.transport = "stdio";
  m.command = "docs-server";
  m.args = std::vector<std::string>{"--fast"};
  ASSERT_TRUE(st.mcp_servers.upsert(m));
  user_skills::UserSkillInput k;
  k.id = "lint";
  k.name = "lint";
  k.level = "project";
  k.project_path = alpha;
  k.description = "Lint";
  k.body = "Lint everything.";
  k.shape = "dir";
  ASSERT_TRUE(st.skills.create(k));
  ASSERT_TRUE(st.skills.write_package_files("lint", agent_capabilities::CapabilityLevel::kProject,
                                            alpha, {{"rules/a.md", "Rule A"}}));
  ASSERT_TRUE(st.subagents.create({.name = "helper",
                                   .description = "Helps",
                                   .body = "Help.",
                                   .tools = std::vector<std::string>{"Read", "Grep"}}));
  ASSERT_TRUE(scheduled::create_task(
      st.db, json::Value{{"title", "Nightly"},
                         {"prompt", "Check"},
                         {"cadence", "daily"},
                         {"schedule", {{"hour", 9}, {"minute", 30}, {"weekday", 0}}},
                         {"workspacePath", alpha}}));
}

TEST(ApplyRoundTrip, MappedItemsArriveWithTheirDigests) {
  Side a("a"), b("b");
  a.enter();
  a.dev.open();
  ASSERT_NO_FATAL_FAILURE(fill(a.dev));
  ce::StoredConfig ca_config = configured(a.dev.st());
  const cd::LocalSnapshot sent = capture_with(a.dev.st(), ca_config);
  auto alpha_scope = cd::project_scope(a.dev.st(), a.dev.folder("alpha"), {});
  ASSERT_TRUE(alpha_scope);
  a.leave();

  b.enter();
  b.dev.open();
  ce::StoredConfig cb = configured(b.dev.st());
  cb.project_mappings[alpha_scope->logical_id] = b.dev.folder("alpha");
  ASSERT_TRUE(ce::save_config(b.dev.st(), cb));
  const cd::LocalSnapshot here = capture_with(b.dev.st(), cb);
  auto merged = config_sync::merge::three_way(nullptr, here.manifest, &sent.manifest);
  ASSERT_TRUE(merged) << merged.error().message;
  ASSERT_TRUE(merged->conflicts.empty());
  ce::PendingBundle bundle;
  bundle.manifest = sent.manifest;
  bundle.manifest.entities = merged->entities;
  bundle.local_before = here.manifest;
  bundle.resources = sent.resources;
  bundle.journal_state = std::string(ce::kJournalApplying);
  bundle.remote_revision_id = sent.manifest.revision_id;
  ca::ApplyReport report;
  auto r = ca::apply_bundle_locked(b.dev.st(), cb, test_key(), nullptr, here.manifest, bundle, {},
                                   &report);
  ASSERT_TRUE(r) << r.error().message;
  const cd::LocalSnapshot got = capture_with(b.dev.st(), cb);
  b.leave();

  ASSERT_GE(sent.manifest.entities.size(), 10u);
  for (const auto& e : sent.manifest.entities) {
    const cd::PortableEntity* there = find_in(got.manifest, e.domain, e.entity_id);
    ASSERT_NE(there, nullptr) << e.entity_id;
    if (e.domain == "memory") {
      // Memory is stamped with the time it is stored here.
      json::Value x = e.payload, y = there->payload;
      x["memory"].erase("updatedAt");
      y["memory"].erase("updatedAt");
      EXPECT_EQ(x, y);
      continue;
    }
    EXPECT_EQ(there->digest, e.digest)
        << e.entity_id << "\n sent " << e.payload.dump() << "\n got  " << there->payload.dump();
  }
  EXPECT_EQ(got.resources, sent.resources);
}

// The same device built twice, so one bundle can be applied to each.
struct Scenario {
  ce::StoredConfig config;
  cd::RevisionManifest before;
  ce::PendingBundle bundle;
};

Scenario build(Device& dev) {
  state::AppState& st = dev.st();
  Scenario s;
  s.config = configured(st);
  s.config.include_secrets = false;
  EXPECT_TRUE(
      providers::repository::create_provider_with_id(st.db, st.secrets, "mine", {.name = "Mine"}));
  user_subagents::UserSubagentInput in{.name = "keeper",
                                       .description = "d",
                                       .body = "Keep.",
                                       .tools = std::vector<std::string>{"Read"}};
  EXPECT_TRUE(st.subagents.create(in));
  in.name = "gone";
  EXPECT_TRUE(st.subagents.create(in));
  s.before = capture_with(st, s.config).manifest;
  const cd::PortableEntity keeper = *find_in(s.before, "subagents", "subagent:keeper");
  const cd::PortableEntity gone = *find_in(s.before, "subagents", "subagent:gone");
  EXPECT_TRUE(st.subagents.remove("gone"));
  for (auto& e : s.before.entities)
    if (e.entity_id == "subagent:gone") e = tombstone(e);
  EXPECT_TRUE(providers::repository::update_provider(st.db, st.secrets,
                                                     {.id = "mine", .name = "Edited here"}));
  const std::string body = config_sync::crypto::object_id(test_key(), "Lint.");
  auto skill = cd::entity("skills", "skill:x", "lint",
                          {{"id", "lint"},
                           {"name", "lint"},
                           {"bodyResourceId", body},
                           {"projectLogicalId", "project:unmapped"}},
                          true, false, true, {body});
  auto settings = cd::entity("application", "application", "Application preferences",
                             {{"defaultProviderId", "absent"}}, false, false, false, {});
  auto fresh = cd::entity("providers", "provider:new", "New", {{"id", "new"}, {"name", "New"}},
                          false, false, false, {});
  json::Value mine_payload = {{"id", "mine"}, {"name", "Remote name"}};
  auto mine =
      cd::entity("providers", "provider:mine", "Mine", mine_payload, false, false, false, {});
  s.bundle.manifest = manifest_of({skill, settings, fresh, mine, tombstone(keeper), gone});
  s.bundle.manifest.resource_ids = {body};
  s.bundle.resources = {{body, bytes("Lint.")}, {gone.resource_ids[0], bytes("Keep.")}};
  s.bundle.local_before = s.before;
  s.bundle.journal_state = std::string(ce::kJournalApplying);
  s.bundle.remote_revision_id = "head";
  return s;
}

TEST(ApplyCaptureScope, KeptDomainOrWholeCapturesDecideAlike) {
  const ca::CaptureMode modes[] = {ca::CaptureMode::kDomainKept, ca::CaptureMode::kDomain,
                                   ca::CaptureMode::kWhole};
  std::vector<std::pair<ce::EntityKey, ca::Decision>> decisions[3];
  size_t captures[3] = {0, 0, 0};
  for (int m = 0; m < 3; ++m) {
    Side side("mode" + std::to_string(m));
    side.enter();
    side.dev.open();
    Scenario s = build(side.dev);
    ca::ApplyReport report;
    ca::ApplyOptions options;
    options.capture = modes[m];
    auto r = ca::apply_bundle_locked(side.dev.st(), s.config, test_key(), nullptr, s.before,
                                     s.bundle, options, &report);
    ASSERT_TRUE(r) << r.error().message;
    decisions[m] = report.decisions;
    captures[m] = report.captures;
    side.leave();
  }
  EXPECT_EQ(decisions[0], decisions[2]);
  EXPECT_EQ(captures[1], captures[2]);  // one before each entity that got that far, one after
  EXPECT_LT(captures[0], captures[1]);
  EXPECT_EQ(decisions[1], decisions[2]);
  std::map<std::string, ca::Decision> by_id;
  for (const auto& [k, d] : decisions[0]) by_id[k.second] = d;
  EXPECT_EQ(by_id.at("skill:x"), ca::Decision::kParked);
  EXPECT_EQ(by_id.at("application"), ca::Decision::kParked);
  EXPECT_EQ(by_id.at("provider:new"), ca::Decision::kApply);
  EXPECT_EQ(by_id.at("provider:mine"), ca::Decision::kSkip);
  EXPECT_EQ(by_id.at("subagent:keeper"), ca::Decision::kApply);
  EXPECT_EQ(by_id.at("subagent:gone"), ca::Decision::kSkip);
}

}  // namespace

// Capture on real data roots: a database with projects, groups, memory, providers and tasks, a
// secret store, capability folders, a plug-in registry and instruction files in a home folder.
#include "config_sync/capture/capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "capture_fixture.h"
#include "common/log_capture.h"
#include "config_sync/capture/instruction_files.h"
#include "config_sync/digest.h"
#include "db/project_group_memory.h"
#include "db/project_memory.h"
#include "platform/file.h"
#include "providers/repository.h"
#include "scheduled/tasks.h"

namespace capture_test {

namespace {

using namespace capture_test;

json::Value parse(std::string_view text) { return json::Value::parse(text); }

providers::model::ProviderPublic add_provider(state::AppState& st, const std::string& name,
                                              std::optional<std::string> key) {
  providers::model::ProviderCreateInput in;
  in.name = name;
  in.base_url = "https://api.example.test/v1";
  in.secret_value = std::move(key);
  in.headers = providers::model::HeaderMap{{"x-team", "blue"}};
  auto p = providers::repository::create_provider(st.db, st.secrets, in);
  EXPECT_TRUE(p) << p.error().message;
  return p ? *p : providers::model::ProviderPublic{};
}

void add_mcp(state::AppState& st, const std::string& id, std::optional<std::string> project,
             mcp_servers::StringMap env = {}, mcp_servers::StringMap headers = {}) {
  mcp_servers::McpServerInput in;
  in.id = id;
  in.label = "Server " + id;
  in.level = project ? "project" : "global";
  in.project_path = project;
  if (headers.empty()) {
    in.transport = "stdio";
    in.command = "run-server";
  } else {
    in.transport = "http";
    in.url = "https://mcp.example.test/" + id;
    in.headers = std::move(headers);
  }
  if (!env.empty()) in.env = std::move(env);
  auto r = st.mcp_servers.upsert(in);
  ASSERT_TRUE(r) << r.error().message;
}

void add_skill(state::AppState& st, const std::string& id, std::optional<std::string> project,
               const std::string& body, std::vector<user_skills::PackageEntry> files = {}) {
  user_skills::UserSkillInput in;
  in.id = id;
  in.name = id;
  in.level = project ? "project" : "global";
  in.project_path = project;
  in.description = "Skill " + id;
  in.body = body;
  if (!files.empty()) in.shape = "dir";
  auto r = st.skills.create(in);
  ASSERT_TRUE(r) << r.error().message;
  auto level = project ? agent_capabilities::CapabilityLevel::kProject
                       : agent_capabilities::CapabilityLevel::kGlobal;
  auto w = st.skills.write_package_files(r->id, level, project, files);
  ASSERT_TRUE(w) << w.error().message;
}

void add_subagent(state::AppState& st, const std::string& name, const std::string& body) {
  user_subagents::UserSubagentInput in;
  in.name = name;
  in.description = "Subagent " + name;
  in.tools = std::vector<std::string>{"Read"};
  in.body = body;
  auto r = st.subagents.create(in);
  ASSERT_TRUE(r) << r.error().message;
}

scheduled::ScheduledTask add_task(state::AppState& st, const json::Value& params) {
  auto t = scheduled::create_task(st.db, params);
  EXPECT_TRUE(t) << t.error().message;
  return t ? *t : scheduled::ScheduledTask{};
}

void add_plugin(state::AppState& st, plugins::model::PluginSummary s) {
  auto r = st.plugins.upsert_summary(std::move(s));
  ASSERT_TRUE(r) << r.error().message;
}

std::set<std::string> domains_of(const cd::LocalSnapshot& s) {
  std::set<std::string> out;
  for (const auto& e : s.manifest.entities) out.insert(e.domain);
  return out;
}

// One item in every domain.
class CaptureAll : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    ASSERT_TRUE(st().db.set_setting("app", parse(R"({"theme":"dark"})")));
    project_ = dev_.project("alpha");
    ASSERT_TRUE(db::repositories::set_project_memory(st().db, project_, "remember this"));
    add_provider(st(), "Vendor", std::nullopt);
    add_mcp(st(), "docs", std::nullopt);
    add_skill(st(), "write", std::nullopt, "Write well.");
    add_subagent(st(), "helper", "Help out.");
    test_files::write(dev_.global_instructions(), "Be brief.");
    add_plugin(st(),
               {.id = "acme.tool", .name = "Tool", .version = "1.0.0", .source = "installed"});
    add_task(st(), parse(R"({"title":"Daily","prompt":"go"})"));
  }
  std::string project_;
};

TEST_F(CaptureAll, SelectionDecidesTheDomains) {
  const std::set<std::string> every = {"application", "automation", "instructions", "mcp",
                                       "memory",      "plugins",    "projects",     "providers",
                                       "skills",      "subagents"};
  std::set<std::string> no_memory = every;
  no_memory.erase("memory");
  std::set<std::string> no_application = every;
  no_application.erase("application");
  struct Case {
    const char* name;
    cd::CategorySelection selection;
    std::set<std::string> domains;
  };
  const Case cases[] = {
      {"empty selection takes all, memory too", {}, every},
      {"memory false", cd::CategorySelection({{"memory", false}}), no_memory},
      {"application false", cd::CategorySelection({{"application", false}, {"memory", true}}),
       no_application},
      {"default selection", cd::CategorySelection::all_selected(), no_memory},
      {"only skills off, unknown category on",
       cd::CategorySelection({{"skills", false}, {"future", false}}),
       [&] {
         auto d = every;
         d.erase("skills");
         return d;
       }()},
  };
  for (const Case& c : cases) {
    auto s = dev_.capture(c.selection);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    EXPECT_EQ(domains_of(*s), c.domains) << c.name;
    // Sorted by domain, then id, byte-wise: "mcp" before "memory".
    EXPECT_TRUE(std::is_sorted(s->manifest.entities.begin(), s->manifest.entities.end(),
                               cd::entity_key_less))
        << c.name;
    EXPECT_EQ(s->manifest.format, "velt-config-revision");
    EXPECT_TRUE(s->manifest.parents.empty());
    std::vector<std::string> keys;
    for (const auto& [id, bytes] : s->resources) keys.push_back(id);
    EXPECT_EQ(s->manifest.resource_ids, keys) << c.name;
  }
}

TEST_F(CaptureAll, UnchangedDeviceCapturesToTheSameDigests) {
  auto a = dev_.capture({});
  auto b = dev_.capture({});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->manifest.revision_id, b->manifest.revision_id);
  EXPECT_EQ(a->manifest.revision_id.size(), 36u);
  EXPECT_EQ(a->manifest.entities, b->manifest.entities);
  EXPECT_EQ(cd::snapshot_digest(*a), cd::snapshot_digest(*b));
  // createdAt is the capture's own start, in the "+00:00" form.
  EXPECT_NE(a->manifest.created_at.find("+00:00"), std::string::npos) << a->manifest.created_at;

  // Only a task's enabled state and run times change: nothing travels that says so.
  auto tasks = scheduled::list_tasks(st().db);
  ASSERT_TRUE(tasks && tasks->size() == 1);
  json::Value change = {{"id", tasks->front().id}, {"enabled", false}};
  ASSERT_TRUE(scheduled::update_task(st().db, change));
  ASSERT_TRUE(st().db.conn.execute_batch("UPDATE scheduled_tasks SET last_run_at = 5"));
  auto c = dev_.capture({});
  ASSERT_TRUE(c);
  EXPECT_EQ(cd::snapshot_digest(*a), cd::snapshot_digest(*c));
}

TEST_F(CaptureTest, ApplicationKeepsExactlyThePortableKeys) {
  auto none = dev_.capture(cd::CategorySelection({{"providers", false}}));
  ASSERT_TRUE(none) << none.error().message;
  const cd::PortableEntity* e = find(*none, "application", "application");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->payload, json::Value::object());
  EXPECT_EQ(e->label, "Application preferences");
  EXPECT_FALSE(e->requires_approval || e->secret_bearing || e->mapping_required);

  json::Value stored = json::Value::object();
  int n = 0;
  for (std::string_view k : ci::kPortableApplicationKeys) stored[std::string(k)] = n++;
  for (const char* local : {"defaultCommandShell", "networkProxy", "networkPolicy",
                            "computerUseEnabled", "permissionMode", "Theme", "onboarding"})
    stored[local] = "stays";
  ASSERT_TRUE(st().db.set_setting("app", stored));
  auto s = dev_.capture({});
  ASSERT_TRUE(s);
  e = find(*s, "application", "application");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->payload.size(), 23u);
  n = 0;
  for (std::string_view k : ci::kPortableApplicationKeys)
    EXPECT_EQ(e->payload.at(std::string(k)), n++) << k;

  // A stored value that is no object travels unchanged.
  ASSERT_TRUE(st().db.set_setting("app", parse("[1,2]")));
  s = dev_.capture({});
  ASSERT_TRUE(s);
  EXPECT_EQ(find(*s, "application", "application")->payload, parse("[1,2]"));
}

TEST_F(CaptureTest, ProviderKeysTravelOnlyWithIncludeSecrets) {
  auto keyed = add_provider(st(), "Keyed", "sk-live-123");
  auto bare = add_provider(st(), "Bare", std::nullopt);
  auto owned = add_provider(st(), "Owned", "sk-plugin");
  ASSERT_TRUE(st().db.conn.execute_batch(
      "UPDATE providers SET owner_plugin_id = 'acme' WHERE id = '" + owned.id + "'"));
  const cd::CategorySelection only({{"providers", true}});

  auto without = dev_.capture(only, false);
  auto with = dev_.capture(only, true);
  ASSERT_TRUE(without && with);
  EXPECT_EQ(of_domain(*without, "providers").size(), 2u);  // the plug-in's provider stays out
  EXPECT_EQ(find(*without, "providers", "provider:" + owned.id), nullptr);

  const cd::PortableEntity* k0 = find(*without, "providers", "provider:" + keyed.id);
  const cd::PortableEntity* k1 = find(*with, "providers", "provider:" + keyed.id);
  ASSERT_TRUE(k0 && k1);
  EXPECT_TRUE(k0->requires_approval && k0->secret_bearing);
  EXPECT_FALSE(k0->payload.contains("portableApiKey"));
  EXPECT_EQ(k1->payload.at("portableApiKey"), "sk-live-123");
  EXPECT_NE(k0->digest, k1->digest);
  EXPECT_EQ(k1->digest, cd::digest_entity(k1->domain, k1->entity_id, false, true, true, false,
                                          k1->payload, {}));
  for (const char* gone : {"hasSecret", "hasOauth", "enabled", "createdAt", "updatedAt",
                           "ownerPluginId", "supportedThinkingLevels"})
    EXPECT_FALSE(k0->payload.contains(gone)) << gone;
  for (const char* kept : {"id", "name", "baseUrl", "headers", "models", "authKind"})
    EXPECT_TRUE(k0->payload.contains(kept)) << kept;

  // No key stored: the entity is the same either way.
  const cd::PortableEntity* b0 = find(*without, "providers", "provider:" + bare.id);
  const cd::PortableEntity* b1 = find(*with, "providers", "provider:" + bare.id);
  ASSERT_TRUE(b0 && b1);
  EXPECT_EQ(*b0, *b1);
  EXPECT_FALSE(b0->requires_approval || b0->secret_bearing);
}

TEST_F(CaptureTest, McpSecretsFollowTheCredentialsRule) {
  add_mcp(st(), "tokens", std::nullopt, {{"ZETA", "z-secret"}, {"ALPHA", "a-secret"}});
  add_mcp(st(), "web", std::nullopt, {}, {{"Authorization", "Bearer h-secret"}});
  add_mcp(st(), "plain", std::nullopt);
  const std::string entity_tokens = "mcp:global:" + cd::stable_id("id", "global:tokens");
  struct Case {
    const char* name;
    cd::CategorySelection selection;
    bool include_secrets;
    bool values_travel;
  };
  const Case cases[] = {
      {"credentials chosen and secrets included", cd::CategorySelection({{"credentials", true}}),
       true, true},
      {"credentials chosen, secrets not included", cd::CategorySelection({{"credentials", true}}),
       false, false},
      {"secrets included, credentials not chosen", cd::CategorySelection({{"mcp", true}}), true,
       false},
      {"secrets included, empty selection", {}, true, false},
      {"credentials false", cd::CategorySelection({{"credentials", false}}), true, false},
  };
  for (const Case& c : cases) {
    auto s = dev_.capture(c.selection, c.include_secrets);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message;
    const cd::PortableEntity* t = find(*s, "mcp", entity_tokens);
    const cd::PortableEntity* w =
        find(*s, "mcp", "mcp:global:" + cd::stable_id("id", "global:web"));
    const cd::PortableEntity* p =
        find(*s, "mcp", "mcp:global:" + cd::stable_id("id", "global:plain"));
    ASSERT_TRUE(t && w && p) << c.name;
    EXPECT_TRUE(t->secret_bearing && w->secret_bearing && !p->secret_bearing) << c.name;
    EXPECT_TRUE(t->requires_approval && !t->mapping_required) << c.name;
    if (c.values_travel) {
      EXPECT_EQ(t->payload.at("env"), parse(R"({"ALPHA":"a-secret","ZETA":"z-secret"})"));
      EXPECT_FALSE(t->payload.contains("envKeys")) << c.name;
      EXPECT_TRUE(w->payload.contains("headers")) << c.name;
    } else {
      EXPECT_FALSE(t->payload.contains("env") || t->payload.contains("headers")) << c.name;
      EXPECT_EQ(t->payload.at("envKeys"), parse(R"(["ALPHA","ZETA"])")) << c.name;
      EXPECT_FALSE(t->payload.contains("headerKeys")) << c.name;
      EXPECT_EQ(w->payload.at("headerKeys"), parse(R"(["Authorization"])")) << c.name;
      EXPECT_FALSE(w->payload.contains("envKeys")) << c.name;
    }
    EXPECT_FALSE(p->payload.contains("envKeys") || p->payload.contains("headerKeys")) << c.name;
    for (const char* gone : {"path", "createdAt", "updatedAt", "projectPath"})
      EXPECT_FALSE(t->payload.contains(gone)) << gone;
  }
}

TEST_F(CaptureTest, ProjectLevelDefinitionsCarryTheirProject) {
  const std::string alpha = dev_.project("alpha");
  add_mcp(st(), "docs", std::nullopt);
  add_mcp(st(), "docs", alpha);
  add_skill(st(), "lint", alpha, "Lint it.");
  auto s = dev_.capture({});
  ASSERT_TRUE(s) << s.error().message;
  auto scope = cd::project_scope(st(), alpha, {});
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->logical_id.rfind("project:", 0), 0u);

  const cd::PortableEntity* global =
      find(*s, "mcp", "mcp:global:" + cd::stable_id("id", "global:docs"));
  const cd::PortableEntity* local =
      find(*s, "mcp", "mcp:project:" + cd::stable_id("id", scope->logical_id + ":docs"));
  ASSERT_TRUE(global && local);
  EXPECT_FALSE(global->mapping_required);
  EXPECT_TRUE(local->mapping_required);
  EXPECT_EQ(local->payload.at("projectLogicalId"), scope->logical_id);
  EXPECT_FALSE(local->payload.contains("projectPath"));
  const cd::PortableEntity* skill =
      find(*s, "skills", "skill:" + cd::stable_id("skill", scope->logical_id + ":lint"));
  ASSERT_NE(skill, nullptr);
  EXPECT_TRUE(skill->mapping_required);
  EXPECT_EQ(skill->payload.at("projectLogicalId"), scope->logical_id);
  for (const auto& e : s->manifest.entities)
    EXPECT_EQ(e.payload.dump().find(alpha), std::string::npos) << e.entity_id;
}

TEST_F(CaptureTest, SkillResourcesAndPackageFiles) {
  add_skill(st(), "solo", std::nullopt, "Solo body.");
  add_skill(st(), "bundle", std::nullopt, "Same bytes.",
            {{"notes/a.txt", "Alpha"}, {"twin.txt", "Same bytes."}});
  auto s = dev_.capture(cd::CategorySelection({{"skills", true}}));
  ASSERT_TRUE(s) << s.error().message;
  const auto key = test_key();
  const std::string body_solo = config_sync::crypto::object_id(key, "Solo body.");
  const std::string body_twin = config_sync::crypto::object_id(key, "Same bytes.");
  const std::string alpha = config_sync::crypto::object_id(key, "Alpha");

  const cd::PortableEntity* solo =
      find(*s, "skills", "skill:" + cd::stable_id("skill", "global:solo"));
  const cd::PortableEntity* bundle =
      find(*s, "skills", "skill:" + cd::stable_id("skill", "global:bundle"));
  ASSERT_TRUE(solo && bundle);
  EXPECT_EQ(solo->resource_ids, std::vector<std::string>{body_solo});
  EXPECT_EQ(solo->payload.at("bodyResourceId"), body_solo);
  EXPECT_FALSE(solo->payload.contains("packageFiles"));
  EXPECT_TRUE(solo->requires_approval && !solo->secret_bearing && !solo->mapping_required);

  // The package file with the body's bytes shares its id: listed twice, stored once.
  EXPECT_EQ(bundle->resource_ids, (std::vector<std::string>{body_twin, alpha, body_twin}));
  EXPECT_EQ(bundle->payload.at("packageFiles"),
            json::Value::parse(R"([{"path":"notes/a.txt","resourceId":")" + alpha +
                               R"("},{"path":"twin.txt","resourceId":")" + body_twin + R"("}])"));
  EXPECT_EQ(s->resources.size(), 3u);
  EXPECT_EQ(s->resources.at(body_twin),
            std::vector<uint8_t>({'S', 'a', 'm', 'e', ' ', 'b', 'y', 't', 'e', 's', '.'}));
  for (const char* gone : {"path", "projectPath", "sizeBytes", "createdAt", "updatedAt"})
    EXPECT_FALSE(bundle->payload.contains(gone)) << gone;
}

TEST_F(CaptureTest, ASkillListedThenRemovedReadsAsGone) {
  add_skill(st(), "brief", std::nullopt, "Be brief.", {{"a.txt", "A"}});
  auto listed = st().skills.scan_level(agent_capabilities::CapabilityLevel::kGlobal, std::nullopt,
                                       std::nullopt);
  ASSERT_TRUE(listed && listed->size() == 1);
  const auto& record = listed->front();
  auto doc = st().skills.read_listed(record);
  ASSERT_TRUE(doc && *doc);
  auto direct = st().skills.read("brief", std::nullopt, std::nullopt);
  ASSERT_TRUE(direct && *direct);
  EXPECT_EQ((*doc)->body, (*direct)->body);
  EXPECT_EQ((*doc)->record.id, "brief");
  auto files = st().skills.package_files_listed(
      record, agent_capabilities::CapabilityLevel::kGlobal, std::nullopt);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<user_skills::PackageEntry>{{"a.txt", "A"}}));
  std::filesystem::remove(record.document);
  auto gone = st().skills.read_listed(record);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_FALSE(*gone);
}

TEST_F(CaptureTest, SubagentsCarryTheirBody) {
  add_subagent(st(), "helper", "Help out.");
  auto s = dev_.capture(cd::CategorySelection({{"subagents", true}}));
  ASSERT_TRUE(s) << s.error().message;
  const cd::PortableEntity* e = find(*s, "subagents", "subagent:helper");
  ASSERT_NE(e, nullptr);
  const std::string body = config_sync::crypto::object_id(test_key(), "Help out.");
  EXPECT_EQ(e->resource_ids, std::vector<std::string>{body});
  EXPECT_EQ(e->payload.at("bodyResourceId"), body);
  EXPECT_FALSE(e->payload.contains("path") || e->payload.contains("sizeBytes"));
  EXPECT_TRUE(e->requires_approval && !e->secret_bearing && !e->mapping_required);
}

// The subagent domain as the registry's own reads describe it: each listed record with the
// body read(id) gives, its JSON form less what stays on the device.
TEST_F(CaptureTest, SubagentEntitiesMatchTheRegistrysReads) {
  add_subagent(st(), "helper", "Help out.");
  add_subagent(st(), "twin", "Help out.");  // the same body: one resource for both
  const auto dir = dev_.agents() / "subagents";
  test_files::write(dir / "hand.md",
                    "\xEF\xBB\xBF---\nname: Hand Made\ndescription: written by hand\n"
                    "tools: [read, BASH]\nmodel: v/m\nthinkingLevel: HIGH\nmaxTokens: +900000\n"
                    "---\n\n  Steps by hand.  \n");
  test_files::write(dir / "lists.md",
                    "---\nname: lists\ndescription: d\nfallback_models:\n  - v/a\n  - 'v/b'\n"
                    "---\nBody.\n");
  test_files::write(dir / "none.md", "---\nname: none\ndescription: d\n---\n\n");
  ASSERT_TRUE(st().subagents.set_enabled("twin", false).value());

  auto s = dev_.capture(cd::CategorySelection({{"subagents", true}}));
  ASSERT_TRUE(s) << s.error().message;
  const auto captured = of_domain(*s, "subagents");

  auto records = st().subagents.scan();
  ASSERT_TRUE(records) << records.error().message;
  ASSERT_EQ(records->size(), 4u);
  ASSERT_EQ(captured.size(), records->size());
  std::set<std::string> bodies;
  for (size_t i = 0; i < records->size(); ++i) {
    const auto& r = (*records)[i];
    auto doc = st().subagents.read(r.id);
    ASSERT_TRUE(doc && *doc) << r.id;
    const std::string body_id = config_sync::crypto::object_id(test_key(), (*doc)->body);
    json::Value payload = user_subagents::record_to_json(r);
    for (const char* local : {"path", "sizeBytes", "createdAt", "updatedAt"})
      payload.erase(local);
    payload["bodyResourceId"] = body_id;
    const cd::PortableEntity want = cd::entity("subagents", "subagent:" + r.id, r.name, payload,
                                               true, false, false, {body_id});
    EXPECT_EQ(*captured[i], want) << r.id;
    ASSERT_TRUE(s->resources.contains(body_id)) << r.id;
    const auto& bytes = s->resources.at(body_id);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), (*doc)->body) << r.id;
    bodies.insert(body_id);
  }
  EXPECT_EQ(s->resources.size(), bodies.size());
  EXPECT_EQ(bodies.size(), 3u);
}

// A whole capture that takes some domains from captures of their own made just before (nothing
// written between) is the capture of every domain, whichever domains it takes.
TEST_F(CaptureAll, ReusedDomainCapturesGiveTheWholeCapture) {
  // A second project with a group, so that domains resolve several scopes.
  const std::string beta = dev_.project("beta");
  dev_.group("Both", {project_, beta});
  add_mcp(st(), "local", project_);
  add_skill(st(), "near", beta, "Near.", {{"ref/a.md", "A"}});
  const std::vector<std::string> every = {"application", "providers", "mcp",      "skills",
                                          "subagents",   "instructions", "projects", "plugins",
                                          "automation",  "memory"};
  struct Case {
    const char* name;
    std::vector<std::string> reused;
    cd::CategorySelection selection;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"subagents", {"subagents"}, {}},
      {"skills and application", {"skills", "application"}, {}},
      {"scoped domains", {"memory", "mcp", "instructions"}, {}},
      {"every domain", every, {}},
      {"a deselected one", {"subagents", "memory"}, cd::CategorySelection::all_selected()},
  };
  const ci::PluginIntents intents = {{"remote.only", {{"name", "Remote"}}}};
  for (const Case& c : cases) {
    ci::CapturedDomains parts;
    for (const auto& d : c.reused) {
      auto part = ci::capture_domain(st(), d, test_key(), c.selection, true, intents, {});
      ASSERT_TRUE(part) << c.name << ": " << part.error().message;
      parts.emplace(d, std::move(*part));
    }
    auto reusing = ci::capture_reusing(st(), test_key(), c.selection, true, intents, {},
                                       std::move(parts));
    auto whole = dev_.capture(c.selection, true, intents);
    ASSERT_TRUE(reusing && whole) << c.name;
    EXPECT_EQ(reusing->manifest.entities, whole->manifest.entities) << c.name;
    EXPECT_EQ(reusing->manifest.resource_ids, whole->manifest.resource_ids) << c.name;
    EXPECT_EQ(reusing->resources, whole->resources) << c.name;
    EXPECT_EQ(cd::snapshot_digest(*reusing), cd::snapshot_digest(*whole)) << c.name;
    EXPECT_GT(whole->manifest.entities.size(), 10u) << c.name;
  }
}

}  // namespace

}  // namespace capture_test

// Project identity, instruction files and the capture of instructions, projects, memory,
// plug-ins and scheduled tasks, on real data roots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "capture_fixture.h"
#include "common/log_capture.h"
#include "config_sync/capture/instruction_files.h"
#include "config_sync/digest.h"
#include "db/project_group_memory.h"
#include "db/project_memory.h"
#include "providers/repository.h"
#include "scheduled/tasks.h"
#include "text/uuid.h"

namespace {

using namespace capture_test;
namespace fs = std::filesystem;

json::Value parse(std::string_view text) { return json::Value::parse(text); }

json::Value identities(state::AppState& st, std::string_view key) {
  auto v = st.db.kv_get(cd::kIdentityNamespace, key);
  EXPECT_TRUE(v) << v.error().message;
  return v && *v ? **v : json::Value::object();
}

TEST(ProjectIdentityOverrides, LaterLogicalIdWinsAFolder) {
  auto o = cd::ProjectIdentityOverrides::from_mappings(
      {{"project:b", "/same"}, {"project:a", "/same"}, {"project:c", "/other"}},
      {{"group:z", {"/r1", "/r2"}}, {"group:y", {"/r2"}}});
  EXPECT_EQ(o.projects,
            (std::map<std::string, std::string>{{"/same", "project:b"}, {"/other", "project:c"}}));
  EXPECT_EQ(o.groups, (std::map<std::string, std::string>{{"/r1", "group:z"}, {"/r2", "group:z"}}));
}

TEST_F(CaptureTest, ProjectScopeRules) {
  const std::string alpha = dev_.project("alpha");
  const std::string loose = dev_.folder("loose");
  const std::string r0 = dev_.project("r0");
  const std::string r1 = dev_.folder("r1");
  auto g = dev_.group("Pair", {r0, r1});

  // A registered project gets "project:<uuid>", stored; asked again, the same id.
  auto a = cd::project_scope(st(), alpha, {});
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->logical_id.rfind("project:", 0), 0u);
  EXPECT_TRUE(text::is_uuid_v4_text(a->logical_id.substr(8)));
  EXPECT_FALSE(a->group_logical_id || a->group_root);
  EXPECT_EQ(cd::project_scope(st(), alpha, {})->logical_id, a->logical_id);

  // A folder that is no project: the stable id of its path, whatever its case and blanks.
  auto l = cd::project_scope(st(), loose, {});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->logical_id, cd::stable_id("project-path", loose));
  EXPECT_EQ(cd::stable_id("project-path", loose), cd::stable_id("project-path", " " + loose + " "));

  // An override wins, and the registered project still gets its identity entry.
  cd::ProjectIdentityOverrides o;
  o.projects[alpha] = "project:mapped";
  ASSERT_TRUE(st().db.kv_delete(cd::kIdentityNamespace, cd::kIdentityProjectsKey));
  auto m = cd::project_scope(st(), alpha, o);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->logical_id, "project:mapped");
  EXPECT_EQ(identities(st(), "projects").size(), 1u);

  // Group roots: the first keeps ... its root position, the second has no mapping of its own.
  auto group_id = cd::project_group_logical_id(st(), g);
  ASSERT_TRUE(group_id);
  EXPECT_EQ(group_id->rfind("project-group:", 0), 0u);
  auto second = cd::project_scope(st(), r1, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->group_logical_id, *group_id);
  EXPECT_TRUE(second->group_root);
  EXPECT_EQ(second->root_position, 1u);
  EXPECT_EQ(second->logical_id, cd::stable_id("project-root", *group_id + ":1"));
  // A group mapping of the primary folder names the group for every root.
  cd::ProjectIdentityOverrides go;
  go.groups[r0] = "project-group:mapped";
  EXPECT_EQ(cd::project_scope(st(), r1, go)->group_logical_id, "project-group:mapped");

  // A legacy group (a project in no stored group) is no group.
  auto legacy = db::project_groups::project_group_for_path(st().db, alpha);
  ASSERT_TRUE(legacy && *legacy && (*legacy)->legacy);
  EXPECT_EQ(*cd::project_group_logical_id(st(), **legacy), cd::stable_id("project-path", alpha));

  // Payload fields: the position is an unsigned integer.
  json::Value p = json::Value::object();
  cd::add_scope_fields(p, *second, "workspaceProjectLogicalId");
  EXPECT_TRUE(p.at("projectRootPosition").is_number_unsigned());
  EXPECT_EQ(p.size(), 3u);
}

TEST_F(CaptureTest, IdentityTableOfTheWrongTypeFailsEveryScope) {
  const std::string alpha = dev_.project("alpha");
  ASSERT_TRUE(st().db.kv_set(cd::kIdentityNamespace, cd::kIdentityProjectsKey, parse("[1]")));
  auto s = cd::project_scope(st(), alpha, {});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("invalid type: sequence"), std::string::npos)
      << s.error().message;
  EXPECT_FALSE(dev_.capture(cd::CategorySelection({{"projects", true}})));
  // Domains that need no scope still capture.
  EXPECT_TRUE(dev_.capture(cd::CategorySelection({{"projects", false},
                                                  {"instructions", false},
                                                  {"mcp", false},
                                                  {"skills", false},
                                                  {"automation", false},
                                                  {"memory", false}})));
}

TEST_F(CaptureTest, IdentitiesGrowAndSurviveAFailingDomain) {
  const std::string alpha = dev_.project("alpha");
  mcp_servers::McpServerInput in;
  in.id = "docs";
  in.label = "Docs";
  in.level = "project";
  in.project_path = alpha;
  in.transport = "stdio";
  in.command = "x";
  ASSERT_TRUE(st().mcp_servers.upsert(in));
  // The instructions domain, read after MCP servers, fails on a global file that is not UTF-8.
  test_files::write(dev_.global_instructions(), "bad \xff bytes");
  auto s = dev_.capture({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "CONFIG_SYNC_INVALID: instruction file is not UTF-8");
  json::Value ids = identities(st(), "projects");
  ASSERT_EQ(ids.size(), 1u);
  const std::string first = ids.begin().value();

  // Fixed: the same id again, and a second project adds its own without touching the first.
  fs::remove(dev_.global_instructions());
  dev_.project("beta");
  ASSERT_TRUE(dev_.capture({}));
  ids = identities(st(), "projects");
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.begin().value(), first);
}

TEST_F(CaptureTest, InstructionFilesAreReadLeniently) {
  const fs::path dir = dev_.base() / "files";
  fs::create_directories(dir / "folder");
  test_files::write(dir / "text", "  Keep  \n");
  test_files::write(dir / "blank", " \n\t ");
  test_files::write(dir / "empty", "");
  test_files::write(dir / "latin1", "caf\xe9");
  fs::create_symlink(dir / "text", dir / "link");
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"text", "  Keep  \n", {}},
      {"blank", {}, {}},
      {"empty", {}, {}},
      {"missing", {}, {}},
      {"folder", {}, {}},
      {"link", {}, {}},
      {"latin1", {}, "CONFIG_SYNC_INVALID: instruction file is not UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = ci::read_instruction_file(dir / c.name);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(*r, c.text) << c.name;
    }
  }
}

TEST_F(CaptureTest, InstructionFilesAreWrittenWholeAndNeverThroughALink) {
  const fs::path dir = dev_.base() / "files";
  const fs::path target = dir / "new" / "deeper" / "AGENTS.md";
  ASSERT_TRUE(ci::write_instruction_file(target, "First"));
  EXPECT_EQ(test_files::read(target), "First");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(ci::write_instruction_file(target, "Second"));
  EXPECT_EQ(test_files::read(target), "Second");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // replaced by a rename, not rewritten in place
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_EQ(e.path().filename(), "AGENTS.md");  // no temporary file left

  test_files::write(dir / "elsewhere.md", "Theirs");
  const fs::path link = dir / "linked" / "AGENTS.md";
  fs::create_directories(link.parent_path());
  fs::create_symlink(dir / "elsewhere.md", link);
  auto w = ci::write_instruction_file(link, "Mine");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  auto r = ci::remove_instruction_file(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test_files::read(dir / "elsewhere.md"), "Theirs");

  EXPECT_TRUE(ci::remove_instruction_file(target));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(ci::remove_instruction_file(target));                // nothing there
  EXPECT_TRUE(ci::remove_instruction_file(target.parent_path()));  // a folder: left alone
  EXPECT_TRUE(fs::is_directory(target.parent_path()));
}

TEST_F(CaptureTest, GlobalInstructionPathFollowsHome) {
  EXPECT_EQ(ci::global_instruction_path(), dev_.global_instructions());
  ScopedEnv no_home("HOME", "relative");
  // The password database may still know a home; only the sync form's error text is fixed.
  if (!ci::global_instruction_path()) {
    auto p = ci::global_instruction_path_for_sync();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "CONFIG_SYNC_INVALID: home directory is unavailable");
  }
}

TEST_F(CaptureTest, InstructionsProjectsAndGroups) {
  const std::string solo = dev_.project("solo");
  const std::string r0 = dev_.project("r0");
  const std::string r1 = dev_.folder("r1");
  const std::string quiet0 = dev_.folder("quiet");
  auto pair = dev_.group("Pair", {r0, r1});
  auto quiet = dev_.group("Quiet", {quiet0});
  ASSERT_TRUE(db::project_groups::set_project_group_instructions(st().db, pair.id, "Group text"));
  ASSERT_TRUE(db::project_groups::set_project_group_instructions(st().db, quiet.id, " \n "));
  test_files::write(dev_.global_instructions(), "Global text");
  test_files::write(fs::path(solo) / "AGENTS.md", "Solo text");
  test_files::write(fs::path(r1) / "AGENTS.md", "Second root text");
  fs::create_directories(fs::path(r0) / "AGENTS.md");  // a folder: no file

  auto s = dev_.capture({});
  ASSERT_TRUE(s) << s.error().message;
  auto solo_scope = cd::project_scope(st(), solo, {});
  auto r1_scope = cd::project_scope(st(), r1, {});
  ASSERT_TRUE(solo_scope && r1_scope);
  const std::string pair_id = *r1_scope->group_logical_id;

  struct Expect {
    std::string domain, id, label;
    json::Value payload;
    bool approval, secret, mapping;
  };
  const Expect expected[] = {
      {"instructions",
       "instructions:global",
       "Global instructions",
       {{"scope", "global"}, {"content", "Global text"}},
       true,
       true,
       false},
      {"instructions",
       "project-group:" + pair.id,
       "Pair",
       {{"projectGroupLogicalId", pair_id},
        {"projectGroupName", "Pair"},
        {"content", "Group text"}},
       false,
       true,
       true},
      {"instructions",
       "instructions:project:" + solo_scope->logical_id,
       "solo",
       {{"scope", "project"},
        {"projectLogicalId", solo_scope->logical_id},
        {"content", "Solo text"}},
       true,
       true,
       true},
      {"projects",
       "project:" + solo_scope->logical_id,
       "solo",
       {{"logicalId", solo_scope->logical_id}, {"name", "solo"}, {"pinned", false}},
       true,
       false,
       true},
      {"projects",
       "project-group:" + pair.id,
       "Pair",
       {{"logicalId", pair_id},
        {"name", "Pair"},
        {"pinned", false},
        {"roots", parse(R"([{"name":"r0","position":0},{"name":"r1","position":1}])")}},
       true,
       false,
       true},
  };
  for (const Expect& x : expected) {
    const cd::PortableEntity* e = find(*s, x.domain, x.id);
    ASSERT_NE(e, nullptr) << x.id;
    EXPECT_EQ(e->label, x.label) << x.id;
    EXPECT_EQ(e->payload, x.payload) << x.id;
    EXPECT_EQ(e->requires_approval, x.approval) << x.id;
    EXPECT_EQ(e->secret_bearing, x.secret) << x.id;
    EXPECT_EQ(e->mapping_required, x.mapping) << x.id;
  }
  // A group registers its roots as projects: the second root's file comes with its place in
  // the group. The blank group text makes no entity, but its group has an identity. No entity
  // for the roots as projects, nor for legacy groups.
  const cd::PortableEntity* second =
      find(*s, "instructions", "instructions:project:" + r1_scope->logical_id);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->payload.at("projectRootPosition"), 1);
  EXPECT_EQ(second->payload.at("projectGroupLogicalId"), pair_id);
  EXPECT_EQ(second->label, "r1");
  EXPECT_EQ(of_domain(*s, "instructions").size(), 4u);
  EXPECT_EQ(of_domain(*s, "projects").size(), 3u);  // solo, Pair, Quiet
  EXPECT_NE(find(*s, "projects", "project-group:" + quiet.id), nullptr);
  EXPECT_EQ(find(*s, "projects", "project:" + r1_scope->logical_id), nullptr);
  EXPECT_TRUE(identities(st(), "groups").contains(quiet.id));
  for (const auto& e : s->manifest.entities)
    EXPECT_EQ(e.entity_id.find("legacy:"), std::string::npos) << e.entity_id;
}

TEST_F(CaptureTest, MemoryOfProjectsAndGroups) {
  const std::string text_only = dev_.project("text");
  const std::string blank = dev_.project("blank");
  const std::string listed = dev_.project("listed");
  const std::string root = dev_.folder("root");
  auto g = dev_.group("Grouped", {root});
  ASSERT_TRUE(db::repositories::set_project_memory(st().db, text_only, "Use tabs"));
  ASSERT_TRUE(db::repositories::set_project_memory(st().db, blank, "  "));
  ASSERT_TRUE(db::repositories::set_project_memory_entries(st().db, listed, parse("[]")));
  ASSERT_TRUE(db::project_groups::set_project_group_memory(
      st().db, g.id, parse(R"([{"id":"a","title":"T","content":"Group fact"}])")));

  auto none = dev_.capture(cd::CategorySelection::all_selected());
  ASSERT_TRUE(none);
  EXPECT_TRUE(of_domain(*none, "memory").empty());

  auto s = dev_.capture(cd::CategorySelection({{"memory", true}}));
  ASSERT_TRUE(s) << s.error().message;
  auto memory = of_domain(*s, "memory");
  ASSERT_EQ(memory.size(), 3u);  // text, listed (an empty list still says something), group
  auto t = cd::project_scope(st(), text_only, {});
  const cd::PortableEntity* e = find(*s, "memory", "memory:" + t->logical_id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->payload.at("projectLogicalId"), t->logical_id);
  EXPECT_EQ(e->payload.at("memory").at("content"), "Use tabs");
  EXPECT_FALSE(e->payload.at("memory").contains("entries"));
  EXPECT_FALSE(e->requires_approval);
  EXPECT_TRUE(e->secret_bearing && e->mapping_required);
  auto gid = cd::project_group_logical_id(st(), g);
  const cd::PortableEntity* ge = find(*s, "memory", "memory:" + *gid);
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(ge->label, "Grouped");
  EXPECT_EQ(ge->payload.at("projectGroupName"), "Grouped");
  EXPECT_EQ(ge->payload.at("memory").at("entries").size(), 1u);
}

TEST_F(CaptureTest, PluginsAndIntents) {
  namespace pm = plugins::model;
  ASSERT_TRUE(st().plugins.upsert_summary(
      {.id = "acme.tool",
       .name = "Tool",
       .version = "1.2.0",
       .enabled = true,
       .source = "marketplace",
       .status = "ready",
       .permissions = {"fs"},
       .path = "/somewhere/acme.tool",
       .description = "Does things",
       .author = "Acme",
       .installed_at = "2026-01-01T00:00:00+00:00",
       .auto_update = true,
       .i18n = pm::PluginDisplayI18nMap{{"en", {.name = "Tool (en)", .description = "Does (en)"}},
                                        {"zh-CN", {.name = "工具", .description = "做事"}}}}));
  ASSERT_TRUE(st().plugins.upsert_summary({.id = "tarn.builtin",
                                           .name = "Builtin",
                                           .version = "1",
                                           .enabled = true,
                                           .source = "builtin",
                                           .bundled = true}));
  const ci::PluginIntents intents = {
      {"acme.tool", parse(R"({"id":"acme.tool","name":"Old","version":"0.1"})")},
      {"tarn.builtin", parse(R"({"version":"1"})")},
      {"zeta.named", parse(R"({"name":"Zeta","version":"2.0","source":"marketplace","extra":1})")},
      {"beta.bare", parse(R"("not an object")")},
  };
  const cd::CategorySelection only({{"plugins", true}});
  auto s = dev_.capture(only, false, intents);
  ASSERT_TRUE(s) << s.error().message;
  auto plugins = of_domain(*s, "plugins");
  ASSERT_EQ(plugins.size(), 4u);

  const cd::PortableEntity* tool = find(*s, "plugins", "plugin:acme.tool");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->payload, parse(R"({"id":"acme.tool","name":"Tool","version":"1.2.0",
      "source":"marketplace","description":"Does things","author":"Acme","autoUpdate":true})"));
  EXPECT_EQ(tool->label, "Tool (en)");  // the label is shown, so it follows the language
  EXPECT_TRUE(tool->requires_approval && !tool->secret_bearing && !tool->mapping_required);

  // The bundled plug-in makes no entity of its own, so its intent stands.
  const cd::PortableEntity* builtin = find(*s, "plugins", "plugin:tarn.builtin");
  ASSERT_NE(builtin, nullptr);
  EXPECT_EQ(builtin->payload, parse(R"({"version":"1","id":"tarn.builtin"})"));
  EXPECT_EQ(builtin->label, "tarn.builtin");
  const cd::PortableEntity* zeta = find(*s, "plugins", "plugin:zeta.named");
  ASSERT_NE(zeta, nullptr);
  EXPECT_EQ(zeta->payload,
            parse(R"({"name":"Zeta","version":"2.0","source":"marketplace","id":"zeta.named"})"));
  EXPECT_EQ(zeta->label, "Zeta");
  EXPECT_EQ(find(*s, "plugins", "plugin:beta.bare")->payload, parse(R"({"id":"beta.bare"})"));

  // Another display language: the label follows it, no digest does.
  st().plugins.set_locale("zh-CN");
  auto zh = dev_.capture(only, false, intents);
  ASSERT_TRUE(zh);
  EXPECT_EQ(find(*zh, "plugins", "plugin:acme.tool")->label, "工具");
  EXPECT_EQ(find(*zh, "plugins", "plugin:acme.tool")->digest, tool->digest);
  EXPECT_EQ(cd::snapshot_digest(*zh), cd::snapshot_digest(*s));
}

TEST_F(CaptureTest, TasksTravelWithoutDeviceState) {
  const std::string r0 = dev_.project("r0");
  const std::string r1 = dev_.folder("r1");
  dev_.group("Pair", {r0, r1});
  auto plain = scheduled::create_task(st().db, parse(R"({"title":"Plain","prompt":"p"})"));
  auto placed = scheduled::create_task(
      st().db,
      json::Value{
          {"title", "Placed"}, {"prompt", "q"}, {"workspacePath", r1}, {"cadence", "hourly"}});
  ASSERT_TRUE(plain && placed);
  auto s = dev_.capture(cd::CategorySelection({{"automation", true}}));
  ASSERT_TRUE(s) << s.error().message;

  const cd::PortableEntity* p = find(*s, "automation", "automation:" + plain->id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->label, "Plain");
  EXPECT_TRUE(p->requires_approval && p->secret_bearing && !p->mapping_required);
  EXPECT_FALSE(p->payload.contains("workspaceProjectLogicalId"));
  for (const char* gone :
       {"createdAt", "updatedAt", "lastRunAt", "nextRunAt", "workspacePath", "enabled"})
    EXPECT_FALSE(p->payload.contains(gone)) << gone;
  EXPECT_EQ(p->payload.at("prompt"), "p");

  const cd::PortableEntity* q = find(*s, "automation", "automation:" + placed->id);
  ASSERT_NE(q, nullptr);
  auto scope = cd::project_scope(st(), r1, {});
  EXPECT_TRUE(q->mapping_required);
  EXPECT_EQ(q->payload.at("workspaceProjectLogicalId"), scope->logical_id);
  EXPECT_EQ(q->payload.at("projectGroupLogicalId"), *scope->group_logical_id);
  EXPECT_EQ(q->payload.at("projectRootPosition"), 1);
  EXPECT_FALSE(q->payload.contains("projectLogicalId"));
}

TEST_F(CaptureTest, SecretsNeverReachTheLog) {
  const std::string alpha = dev_.project("alpha");
  providers::model::ProviderCreateInput in;
  in.name = "Keyed";
  in.secret_value = "sk-never-logged-1";
  in.headers = providers::model::HeaderMap{{"x-team-token", "hdr-never-logged-2"}};
  ASSERT_TRUE(providers::repository::create_provider(st().db, st().secrets, in));
  mcp_servers::McpServerInput m;
  m.id = "tok";
  m.label = "Tok";
  m.level = "project";
  m.project_path = alpha;
  m.transport = "stdio";
  m.command = "serve";
  m.env = mcp_servers::StringMap{{"TOKEN", "env-never-logged-3"}};
  auto made = st().mcp_servers.upsert(m);
  ASSERT_TRUE(made) << made.error().message;
  m.id = "web";
  m.label = "Web";
  m.transport = "http";
  m.command.reset();
  m.env.reset();
  m.url = "https://mcp.example.test/";
  m.headers = mcp_servers::StringMap{{"Authorization", "mcp-never-logged-4"}};
  made = st().mcp_servers.upsert(m);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(db::repositories::set_project_memory(st().db, alpha, "mem-never-logged-5"));

  test_log::LogCapture log;
  auto s = dev_.capture(cd::CategorySelection({{"credentials", true}, {"memory", true}}), true);
  ASSERT_TRUE(s) << s.error().message;
  // The values did travel, so the capture did read them.
  EXPECT_NE(to_json_text(s->manifest).find("env-never-logged-3"), std::string::npos);
  for (const char* secret : {"sk-never-logged-1", "hdr-never-logged-2", "env-never-logged-3",
                             "mcp-never-logged-4", "mem-never-logged-5"})
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
}

}  // namespace

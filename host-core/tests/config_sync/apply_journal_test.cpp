// The import journal against a killed process: a child applies a bundle and is SIGKILLed at a
// random file step (every opening of a file for writing and every folder listing is a possible
// point, between entities and inside a write of several steps); the journal recovery then
// finishes, the device captures as after an uninterrupted apply, what the child had written is
// not written again, and the base and pending files open.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "apply_fixture.h"
#include "common/wait.h"
#include "platform/file.h"
#include "providers/repository.h"
#include "scheduled/tasks.h"

extern char** environ;

namespace {

using namespace apply_test;

constexpr const char* kChildBaseVar = "VELT_APPLY_CHILD_BASE";
constexpr const char* kKillAtVar = "VELT_APPLY_KILL_AT";
constexpr int kRounds = 24;

// Counts the file steps that can be kill points; at step `kill_at` (1-based) the process kills
// itself.
class KillPoints : public platform::FileFaults {
 public:
  explicit KillPoints(long kill_at) : kill_at_(kill_at) {}
  int inject(platform::FileOp op, const std::filesystem::path&) override {
    if (op != platform::FileOp::kOpen && op != platform::FileOp::kListDir) return 0;
    if (++seen_ == kill_at_) ::kill(::getpid(), SIGKILL);
    return 0;
  }
  long seen() const { return seen_; }

 private:
  long kill_at_;
  long seen_ = 0;
};

// The remote side: providers (with and without their keys), MCP servers, skills with package
// files, subagents, tasks, a project with its instructions, and the application settings; and
// a deletion of a subagent that is unchanged here.
ce::PendingBundle remote_bundle(const cd::PortableEntity& doomed) {
  std::vector<cd::PortableEntity> es;
  std::map<std::string, std::vector<uint8_t>> res;
  auto resource = [&](const std::string& text) {
    const std::string id = config_sync::crypto::object_id(test_key(), text);
    res[id] = bytes(text);
    return id;
  };
  for (int i = 0; i < 6; ++i) {
    const std::string id = "prov-" + std::to_string(i);
    json::Value p = {{"id", id}, {"name", "Provider " + std::to_string(i)}};
    if (i % 2) p["portableApiKey"] = "sk-" + std::to_string(i);
    es.push_back(cd::entity("providers", "provider:" + id, id, p, true, true, false, {}));
  }
  for (int i = 0; i < 6; ++i) {
    const std::string id = "srv" + std::to_string(i);
    json::Value p = {{"id", id},       {"label", id},       {"transport", "stdio"},
                     {"command", "x"}, {"level", "global"}, {"enabled", true}};
    if (i % 2) p["env"] = {{"TOKEN", "t"}};
    es.push_back(cd::entity("mcp", "mcp:global:" + cd::stable_id("id", "global:" + id), id, p, true,
                            i % 2 == 1, false, {}));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string id = "skill" + std::to_string(i);
    const std::string body = resource("Body of " + id);
    const std::string a = resource("A of " + id), b = resource("B of " + id);
    json::Value files = json::Value::array();
    files.push_back({{"path", "ref/a.md"}, {"resourceId", a}});
    files.push_back({{"path", "ref/b.md"}, {"resourceId", b}});
    json::Value p = {{"id", id},
                     {"name", id},
                     {"description", "d"},
                     {"level", "global"},
                     {"enabled", true},
                     {"bodyResourceId", body},
                     {"packageFiles", files}};
    es.push_back(cd::entity("skills", "skill:" + cd::stable_id("skill", "global:" + id), id, p,
                            true, false, false, {body, a, b}));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string id = "agent" + std::to_string(i);
    const std::string body = resource("Help as " + id);
    json::Value p = {{"id", id},
                     {"name", id},
                     {"description", "d"},
                     {"tools", {"Read"}},
                     {"bodyResourceId", body}};
    es.push_back(cd::entity("subagents", "subagent:" + id, id, p, true, false, false, {body}));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string id = "task-" + std::to_string(i);
    json::Value p = {{"id", id},
                     {"title", "Task " + std::to_string(i)},
                     {"prompt", "go"},
                     {"cadence", "manual"},
                     {"workspaceProjectLogicalId", "project:mapped"}};
    es.push_back(cd::entity("automation", "automation:" + id, id, p, true, true, true, {}));
  }
  es.push_back(cd::entity("projects", "project:project:mapped", "proj",
                          {{"logicalId", "project:mapped"}, {"name", "proj"}, {"pinned", false}},
                          true, false, true, {}));
  es.push_back(cd::entity(
      "instructions", "instructions:project:project:mapped", "proj",
      {{"scope", "project"}, {"projectLogicalId", "project:mapped"}, {"content", "Project rules"}},
      true, true, true, {}));
  es.push_back(cd::entity("application", "application", "Application preferences",
                          {{"theme", "dark"}}, false, false, false, {}));
  es.push_back(tombstone(doomed));
  ce::PendingBundle b;
  b.manifest = manifest_of(std::move(es));
  for (const auto& [id, v] : res) b.manifest.resource_ids.push_back(id);
  b.resources = std::move(res);
  b.journal_state = std::string(ce::kJournalApplying);
  b.remote_revision_id = "remote-head";
  return b;
}

// A device as the engine leaves it right before the apply: configured, with a mapped project
// folder, a subagent the remote deleted, and the bundle stored as "applying".
void prepare(Device& dev) {
  dev.open();
  state::AppState& st = dev.st();
  ce::StoredConfig config = engine_test::minimal_config();
  config.categories = {};
  config.project_mappings["project:mapped"] = dev.folder("proj");
  ASSERT_TRUE(ce::save_config(st, config));
  ASSERT_TRUE(st.subagents.create({.name = "doomed",
                                   .description = "d",
                                   .body = "Bye.",
                                   .tools = std::vector<std::string>{"Read"}}));
  auto before =
      ci::capture(st, test_key(), ce::selection(config), false, {},
                  cd::ProjectIdentityOverrides::from_mappings(config.project_mappings, {}));
  ASSERT_TRUE(before) << before.error().message;
  const cd::PortableEntity* doomed = find_in(before->manifest, "subagents", "subagent:doomed");
  ASSERT_NE(doomed, nullptr);
  ce::PendingBundle b = remote_bundle(*doomed);
  b.local_before = before->manifest;
  ASSERT_TRUE(ce::store_pending(st, test_key(), b));
}

// What the journal is judged by: every entity's key and digest.
std::vector<std::string> digests(state::AppState& st) {
  auto config = ce::load_config(st).value().value();
  auto s = ci::capture(st, test_key(), ce::selection(config), config.include_secrets,
                       config.plugin_intents,
                       cd::ProjectIdentityOverrides::from_mappings(config.project_mappings,
                                                                   config.project_group_mappings));
  EXPECT_TRUE(s) << s.error().message;
  std::vector<std::string> out;
  if (s)
    for (const auto& e : s->manifest.entities)
      out.push_back(e.domain + " " + e.entity_id + " " + e.digest);
  return out;
}

Status apply_stored(state::AppState& st, platform::FileFaults* faults) {
  auto config = ce::load_config(st);
  if (!config || !*config) return fail_text("no config");
  auto pending = ce::load_pending(st, test_key());
  if (!pending || !*pending) return fail_text("no pending bundle");
  std::optional<platform::ScopedFileFaults> scope;
  if (faults) scope.emplace(*faults);
  return ca::apply_bundle_locked(st, **config, test_key(), nullptr, *(*pending)->local_before,
                                 **pending);
}

// The child: applies the stored bundle of the device under $VELT_APPLY_CHILD_BASE, killing
// itself at the given step.
TEST(ApplyJournalChild, Run) {
  const char* base = std::getenv(kChildBaseVar);
  const char* kill_at = std::getenv(kKillAtVar);
  if (base == nullptr || kill_at == nullptr) GTEST_SKIP() << "run only as the apply child";
  auto opened = state::AppState::open(std::filesystem::path(base) / "data");
  if (!opened) ::_exit(2);
  KillPoints points(std::atol(kill_at));
  ::_exit(apply_stored(*opened, &points) ? 0 : 3);
}

// What the child wrote, by entity: a row's update time or a file's inode.
std::map<std::string, std::string> footprints(state::AppState& st) {
  std::map<std::string, std::string> out;
  auto providers = providers::repository::list_providers(st.db, st.secrets, true).value();
  for (const auto& p : providers) out["provider:" + p.id] = p.updated_at;
  const auto tasks = scheduled::list_tasks(st.db).value();
  for (const auto& t : tasks) out["automation:" + t.id] = t.updated_at;
  auto inode = [](const std::filesystem::path& p) {
    struct stat s {};
    return ::stat(p.c_str(), &s) == 0 ? std::to_string(s.st_ino) : std::string("-");
  };
  const auto subagents = st.subagents.scan().value();
  for (const auto& r : subagents) out["subagent:" + r.id] = inode(r.document);
  const auto servers =
      st.mcp_servers.scan_level(agent_capabilities::CapabilityLevel::kGlobal, std::nullopt).value();
  for (const auto& r : servers)
    out["mcp:global:" + cd::stable_id("id", "global:" + r.id())] = inode(r.file);
  return out;
}

TEST(ApplyJournal, KilledApplyIsFinishedByTheRecovery) {
  // The uninterrupted apply: its outcome and how many kill points it passes.
  std::vector<std::string> expected;
  long points = 0;
  {
    test_files::TempDir dir("velt-apply-journal-ref");
    Device dev(dir.path());
    ScopedEnv home("HOME", dev.home().string());
    ScopedEnv agents("QUOR_AGENT_AGENTS_DIR", dev.agents().string());
    ASSERT_NO_FATAL_FAILURE(prepare(dev));
    KillPoints counter(-1);
    auto r = apply_stored(dev.st(), &counter);
    ASSERT_TRUE(r) << r.error().message;
    points = counter.seen();
    expected = digests(dev.st());
    EXPECT_FALSE(dev.st().subagents.find("doomed").value());
  }
  ASSERT_GT(points, 20);
  std::printf("kill points of one apply: %ld\n", points);

  std::mt19937 rng(20261214);
  int recovered = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test_files::TempDir dir("velt-apply-journal");
    Device dev(dir.path());
    ScopedEnv home("HOME", dev.home().string());
    ScopedEnv agents("QUOR_AGENT_AGENTS_DIR", dev.agents().string());
    ASSERT_NO_FATAL_FAILURE(prepare(dev));
    // Spread over the whole apply, each round somewhere in its own stretch of kill points.
    const long stretch = std::max<long>(1, points / kRounds);
    const long kill_at =
        std::min<long>(points, 1 + round * stretch + long(rng() % uint64_t(stretch)));

    std::vector<std::string> env_store = {std::string(kChildBaseVar) + "=" + dir.path().string(),
                                          std::string(kKillAtVar) + "=" + std::to_string(kill_at)};
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    char exe[] = "/proc/self/exe";
    char filter[] = "--gtest_filter=ApplyJournalChild.Run";
    char* argv[] = {exe, filter, nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EVENTUALLY(::waitpid(pid, &status, WNOHANG) == pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "kill point " << kill_at << " of " << points << ", status " << status;

    // The parent's own state was opened before the child wrote: open it afresh.
    auto opened = state::AppState::open(dir.path() / "data");
    ASSERT_TRUE(opened) << opened.error().message;
    state::AppState& st = *opened;
    const auto before = footprints(st);
    auto marker = st.db.kv_get(ce::kConfigNamespace, "applyingEntity").value();
    const std::string writing = marker ? marker->value("entityId", std::string()) : "";

    auto pending = ce::load_pending(st, test_key());
    ASSERT_TRUE(pending) << pending.error().message;
    if (*pending && (*pending)->journal_state == ce::kJournalApplying) {
      auto config = ce::load_config(st).value().value();
      auto r = ca::recover_import_journal(st, config, test_key(), **pending);
      ASSERT_TRUE(r) << "kill point " << kill_at << ": " << r.error().message;
      ++recovered;
    }
    EXPECT_EQ(digests(st), expected) << "kill point " << kill_at;
    const auto after = footprints(st);
    for (const auto& [id, print] : before) {
      if (id == writing || !after.contains(id)) continue;
      EXPECT_EQ(after.at(id), print) << id << " was written again (kill point " << kill_at << ")";
    }
    auto base = ce::load_base(st, test_key());
    ASSERT_TRUE(base) << base.error().message;
    EXPECT_TRUE(*base);
    auto left = ce::load_pending(st, test_key());
    ASSERT_TRUE(left) << left.error().message;
    EXPECT_FALSE(*left);
  }
  EXPECT_GT(recovered, kRounds / 2);
}

}  // namespace

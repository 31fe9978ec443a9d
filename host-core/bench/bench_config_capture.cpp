// The capture of a well-filled device: 50 projects with instruction files and memory, 50
// providers with API keys, 200 MCP server definitions (100 global, 2 in each project), 200
// skills with two package files each (100 global, 2 in each project) and 100
// scheduled tasks (half of them in a project folder), in a temporary data root, home and
// global capability folder.
//
// Measures one whole capture (every domain, secrets included) and prints p50 and p90 wall-clock
// and the p50 of this thread's CPU time. Target: p50 at most 100 ms.
//
// Then the same on a second device holding only 1,000 subagents of 2 KiB (the device the sync
// benchmark between two hosts starts from), whose capture a sync makes several times.
//
//   bench_config_capture [--runs N] [--only filled|subagents]
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "config_sync/capture/capture.h"
#include "config_sync/digest.h"
#include "db/project_memory.h"
#include "db/projects.h"
#include "platform/dir.h"
#include "providers/repository.h"
#include "scheduled/tasks.h"
#include "app/state.h"
#include "device_state.h"
#include "fail.h"
#include "subagent_documents.h"
#include "timing.h"

namespace {

using bench::die;
using bench::check;

namespace fs = std::filesystem;
namespace cd = config_sync::domains;
namespace ci = config_sync::domains::capture_impl;

void write(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) die("write " + p.string());
  std::fwrite(s.data(), 1, s.size(), f);
  std::fclose(f);
}

void fill(state::AppState& st, const fs::path& base) {
  std::vector<std::string> projects;
  for (int i = 0; i < 50; ++i) {
    const fs::path dir = base / "work" / ("project-" + std::to_string(i));
    fs::create_directories(dir);
    const std::string path = fs::canonical(dir).string();
    check(db::repositories::ensure_project(st.db, path, false), "project");
    write(dir / "AGENTS.md", "Use the house style of project " + std::to_string(i) + ".\n");
    check(db::repositories::set_project_memory(st.db, path, "Remember " + std::to_string(i)),
          "memory");
    projects.push_back(path);
  }
  write(base / "home" / ".tarn" / "agent" / "AGENTS.md", "Be brief.\n");
  for (int i = 0; i < 50; ++i) {
    providers::model::ProviderCreateInput in;
    in.name = "Provider " + std::to_string(i);
    in.base_url = "https://api" + std::to_string(i) + ".example.test/v1";
    in.secret_value = "sk-" + std::to_string(i);
    check(providers::repository::create_provider(st.db, st.secrets, in), "provider");
  }
  auto server = [&](const std::string& id, std::optional<std::string> project) {
    mcp_servers::McpServerInput in;
    in.id = id;
    in.label = "Server " + id;
    in.level = project ? "project" : "global";
    in.project_path = project;
    in.transport = "stdio";
    in.command = "run-" + id;
    in.args = std::vector<std::string>{"--port", "1"};
    in.env = mcp_servers::StringMap{{"TOKEN", "t-" + id}};
    check(st.mcp_servers.upsert(in), "mcp");
  };
  auto skill = [&](const std::string& id, std::optional<std::string> project) {
    user_skills::UserSkillInput in;
    in.id = id;
    in.name = id;
    in.level = project ? "project" : "global";
    in.project_path = project;
    in.description = "Skill " + id;
    in.body = "Do " + id + " carefully.\n" + std::string(600, 'x');
    in.shape = "dir";
    check(st.skills.create(in), "skill");
    auto level = project ? agent_capabilities::CapabilityLevel::kProject
                         : agent_capabilities::CapabilityLevel::kGlobal;
    check(st.skills.write_package_files(id, level, project,
                                        {{"ref/a.md", "A of " + id}, {"ref/b.md", "B of " + id}}),
          "package");
  };
  for (int i = 0; i < 100; ++i) {
    server("g" + std::to_string(i), std::nullopt);
    skill("g" + std::to_string(i), std::nullopt);
  }
  for (int p = 0; p < 50; ++p) {
    for (int k = 0; k < 2; ++k) {
      const std::string id = "p" + std::to_string(p) + "x" + std::to_string(k);
      server(id, projects[p]);
      skill(id, projects[p]);
    }
  }
  for (int i = 0; i < 100; ++i) {
    json::Value params = {{"title", "Task " + std::to_string(i)},
                          {"prompt", "Run " + std::to_string(i)}};
    if (i % 2 == 0) params["workspacePath"] = projects[i / 2];
    check(scheduled::create_task(st.db, params), "task");
  }
}

// Opens a device under `base` (data root, home, global capability folder, pointed at by the
// environment), fills it and prints the figures of one whole capture.
void measure(const fs::path& base, int runs, const char* title,
             const std::function<void(state::AppState&)>& filler, const double target_ms) {
  state::AppState st = bench::open_device(base);
  filler(st);

  config_sync::crypto::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
  const cd::CategorySelection all;
  const cd::ProjectIdentityOverrides none;
  size_t entities = 0;
  bench::Timing t = bench::time_ms(runs, [&] {
    auto s = ci::capture(st, key, all, true, {}, none);
    if (!s) die(s.error().message);
    entities = s->manifest.entities.size();
  });
  std::printf("capture of %zu entities (%s)\n", entities, title);
  std::printf("  %-44s p50 %8.3f ms  p90 %8.3f ms  cpu %8.3f ms\n", "capture", t.p50, t.p90,
              t.cpu_p50);
  if (target_ms > 0)
    std::printf("  target p50 <= %.0f ms: %s\n", target_ms, t.p50 <= target_ms ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }

  char tmpl[] = "/tmp/velt-bench-capture-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const fs::path base = tmpl;
  if (only.empty() || only == "filled")
    measure(base / "filled", runs, "every domain, secrets included",
          [&](state::AppState& st) { fill(st, base / "filled"); }, 100.0);
  if (only.empty() || only == "subagents")
    measure(base / "subagents", runs, "1,000 subagents of 2 KiB",
          [&](state::AppState&) {
            if (!bench::write_subagent_documents(base / "subagents" / "agents" / "subagents", 2048))
              die("write the subagents");
          },
          0.0);
  (void)platform::remove_tree(base);
  return 0;
}

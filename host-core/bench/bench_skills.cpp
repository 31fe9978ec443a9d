// Skill listing cost against the file work it cannot avoid.
//
// Builds two levels of 1,000 skills each (half single files, half folders holding SKILL.md,
// about 1 KiB a document) under temporary folders, then measures in one run:
//   list      `skills.list` of the global level through rpc::handle_request (lock, scan, enable
//             state, sort, answer), against `walk-one`: listing the folder and reading every
//             document;
//   active    `skills.active` with the project through rpc::handle_request, against `walk-both`:
//             the same walk over both levels.
// Each figure is the median of --runs rounds (default 41) after 3 warm-up rounds. Targets: both
// ratios at most 2.0.
//
//   bench_skills [--runs N]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/dir.h"
#include "platform/file.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void populate(const fs::path& skills, const std::string& prefix) {
  const std::string body(900, 'x');
  for (int i = 0; i < 1000; ++i) {
    const std::string n = prefix + " skill " + std::to_string(i);
    const std::string doc =
        "---\nname: " + n + "\ndescription: What " + n + " is for\n---\n\n# " + n + "\n\n" + body +
        "\n";
    if (i % 2 == 0)
      write(skills / ("s" + std::to_string(i) + ".md"), doc);
    else
      write(skills / ("f" + std::to_string(i)) / "SKILL.md", doc);
  }
}

// What any listing must do at least: list the folder and read each document.
size_t walk(const fs::path& skills) {
  size_t bytes = 0;
  auto listing = platform::list_dir(skills);
  if (!listing) return 0;
  for (const auto& e : listing->entries) {
    fs::path p = skills / e.name;
    if (!e.name.ends_with(".md")) p /= "SKILL.md";
    if (auto text = platform::read_file(p)) bytes += text->size();
  }
  return bytes;
}

double median_ms(int runs, const std::function<void()>& work) {
  for (int i = 0; i < 3; ++i) work();
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 41;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));

  char tmpl[] = "/tmp/velt-bench-skills-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  ::setenv("QUOR_AGENT_AGENTS_DIR", (root / "global").c_str(), 1);
  const fs::path global = root / "global" / "skills";
  const std::string project = (root / "project").string();
  const fs::path project_skills = root / "project" / ".agents" / "skills";
  populate(global, "Global");
  populate(project_skills, "Project");
  fs::create_directories(root / "data");

  int status = 0;
  {
    auto st = state::AppState::open(root / "data");
    if (!st) {
      std::fprintf(stderr, "open: %s\n", st.error().message.c_str());
      return 1;
    }
    auto shared = std::make_shared<state::SharedState>(std::move(*st));
    auto [out, out_rx] = runtime::make_queue<std::string>();
    rpc::handle_request(shared, out, "app.handshake", nlohmann::json{{"protocolVersion", 11}});

    size_t listed = 0, active = 0;
    auto call = [&](const char* method, nlohmann::json params, size_t& count) {
      auto r = rpc::handle_request(shared, out, method, std::move(params));
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", method, r.error().message.c_str());
        std::exit(1);
      }
      count = (*r)["skills"].size();
    };
    const double list_ms =
        median_ms(runs, [&] { call("skills.list", nlohmann::json::object(), listed); });
    const double walk_one_ms = median_ms(runs, [&] { walk(global); });
    const double active_ms = median_ms(
        runs, [&] { call("skills.active", nlohmann::json{{"projectPath", project}}, active); });
    const double walk_both_ms = median_ms(runs, [&] {
      walk(global);
      walk(project_skills);
    });

    const double list_ratio = list_ms / walk_one_ms;
    const double active_ratio = active_ms / walk_both_ms;
    std::printf("skills listed %zu, active %zu (median of %d rounds)\n", listed, active, runs);
    std::printf("%-28s %8.3f ms\n", "skills.list (1,000)", list_ms);
    std::printf("%-28s %8.3f ms\n", "walk-one", walk_one_ms);
    std::printf("%-28s %8.2fx  (target <= 2.00x)\n", "list / walk-one", list_ratio);
    std::printf("%-28s %8.3f ms\n", "skills.active (2 x 1,000)", active_ms);
    std::printf("%-28s %8.3f ms\n", "walk-both", walk_both_ms);
    std::printf("%-28s %8.2fx  (target <= 2.00x)\n", "active / walk-both", active_ratio);
    if (listed != 1000 || active != 2000) status = 1;
  }
  platform::remove_tree(root);
  return status;
}

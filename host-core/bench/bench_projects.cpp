// The project listings at scale: 1,000 projects of which 400 are the roots of 200 stored
// project groups (two folders each; the other 600 are listed as one-folder legacy groups).
//   * `projects.list` through rpc::handle_request (the gate, the state lock, the rows and the
//     result value), against the bare db::repositories::list_projects of the same rows, timed
//     in alternation (target < 10 ms);
//   * `project.groups.list` through rpc::handle_request against the bare
//     db::project_groups::list_project_groups (target < 10 ms).
// Prints p50 and p90 wall-clock and the p50 of this thread's CPU time.
//
//   bench_projects [--runs=N] [folder]
//   (folder default: a fresh folder under /tmp, removed afterwards)
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/project_groups.h"
#include "db/projects.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "in_process_host.h"
#include "timing.h"
#include "fail.h"

namespace fs = std::filesystem;

namespace {

using bench::die;

using bench::Timing;
using json = nlohmann::json;

constexpr int kProjects = 1000;
constexpr int kGroups = 200;
constexpr int kRootsPerGroup = 2;

void print(const char* what, const Timing& t) {
  std::printf("  %-58s p50 %8.3f ms  p90 %8.3f ms  cpu %8.3f ms\n", what, t.p50, t.p90, t.cpu_p50);
}

void verdict(const char* what, const Timing& ours, const Timing& bare, double target_ms) {
  std::printf("  %-58s %.2fx the bare listing; target < %.0f ms: %s\n", what, ours.p50 / bare.p50,
              target_ms, ours.p50 < target_ms ? "met" : "NOT MET");
}

using Host = bench::InProcessHost;

void populate(Host& host, const fs::path& folders) {
  auto st = host.state()->lock();
  int made = 0;
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::string> roots;
    for (int r = 0; r < kRootsPerGroup; ++r, ++made) {
      fs::path dir = folders / ("root-" + std::to_string(made));
      fs::create_directories(dir);
      roots.push_back(dir.string());
    }
    auto group =
        db::project_groups::create_project_group(st->db, "Group " + std::to_string(g), roots);
    if (!group) die("create group: " + group.error().message);
  }
  for (; made < kProjects; ++made) {
    auto id = db::repositories::ensure_project(
        st->db, (folders / ("plain-" + std::to_string(made))).string(), true);
    if (!id) die("ensure project: " + id.error().message);
  }
}

void bench_lists(const fs::path& root, int runs) {
  Host host(root / "data");
  populate(host, root / "folders");

  size_t listed = 0, bare = 0;
  const auto [rpc_projects, bare_projects] = bench::time_pair_ms(
      runs, [&] { listed = host.call("projects.list", json::object())["projects"].size(); },
      [&] {
        auto st = host.state()->lock();
        auto rows = db::repositories::list_projects(st->db);
        if (!rows) die(rows.error().message);
        bare = rows->size();
      });
  if (listed != kProjects || bare != kProjects) die("unexpected project count");

  const size_t want_groups = kGroups + (kProjects - kGroups * kRootsPerGroup);
  const auto [rpc_groups, bare_groups] = bench::time_pair_ms(
      runs, [&] { listed = host.call("project.groups.list", json::object())["groups"].size(); },
      [&] {
        auto st = host.state()->lock();
        auto groups = db::project_groups::list_project_groups(st->db);
        if (!groups) die(groups.error().message);
        bare = groups->size();
      });
  if (listed != want_groups || bare != want_groups) die("unexpected group count");

  std::printf("projects.list and project.groups.list, %d projects, %d stored groups of %d roots\n",
              kProjects, kGroups, kRootsPerGroup);
  print("projects.list through rpc::handle_request", rpc_projects);
  print("baseline: db::repositories::list_projects", bare_projects);
  verdict("projects.list", rpc_projects, bare_projects, 10.0);
  print("project.groups.list through rpc::handle_request", rpc_groups);
  print("baseline: db::project_groups::list_project_groups", bare_groups);
  verdict("project.groups.list", rpc_groups, bare_groups, 10.0);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool made = false;
  int runs = 50;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a.rfind("--", 0) == 0) {
      continue;  // options meant for other benchmarks of ./dev bench
    } else {
      root = a;
    }
  }
  if (root.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "velt-bench-projects-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    root = tmpl;
    made = true;
  }
  bench_lists(root, runs);
  if (made) fs::remove_all(root);
  return 0;
}

// Three devices, each through its own fault proxy, driven by seeded random steps (edits of two
// skills, an MCP server and two application settings; syncs one at a time, two at once (one
// whose head write is held while another syncs in full: the devices share a process whose
// environment names the folder of global skills, so two captures never run at the same moment),
// one whose upload is cut; restarts; answers to conflicts), then synced until quiet and checked:
//   - every device holds the same value of every item;
//   - no edit is lost: each ends as the value, was superseded by an edit made over it on its
//     device, or was turned down in a conflict that showed it;
//   - nothing waits, every device reads "upToDate", no copy id carries two suffixes, no item is
//     there twice, and a round of syncs over the quiet vault writes nothing to the server.
// A failing seed is shrunk (steps dropped while it still fails) and printed with its steps.
//
// CI runs a fixed set of seeds on each server and mode. VELT_SYNC_SEEDS=<n> runs seeds 1..n
// instead (bench/sync_random.sh), VELT_SYNC_STEPS=<n> sets the steps per seed (24),
// VELT_SYNC_SETUP=<text> keeps the setups whose name holds the text, VELT_SYNC_SHRINK=0 reports
// a failing seed unshrunk.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "fleet_fixture.h"

namespace sync_random_test {
namespace {

using namespace sync_test;

using test_webdav::Kind;

enum class Op { kEdit, kSync, kHeld, kCut, kRestart, kAnswer };

struct Step {
  Op op;
  size_t dev;
  size_t other;
  size_t item;
  bool keep_local;
};

constexpr size_t kDevices = 3;
constexpr size_t kItems = 5;
const char* const kItemNames[kItems] = {"skill s0", "skill s1", "theme", "fontScale", "mcp m0"};

std::string describe(const Step& s, size_t index) {
  std::ostringstream o;
  o << "#" << index << " ";
  switch (s.op) {
    case Op::kEdit: o << "dev" << s.dev << " edits " << kItemNames[s.item]; break;
    case Op::kSync: o << "dev" << s.dev << " syncs"; break;
    case Op::kHeld:
      o << "dev" << s.dev << " syncs with its head write held while dev" << s.other << " syncs";
      break;
    case Op::kCut: o << "dev" << s.dev << " syncs with its first upload cut"; break;
    case Op::kRestart: o << "dev" << s.dev << " restarts"; break;
    case Op::kAnswer:
      o << "dev" << s.dev << " answers its conflicts keeping " << (s.keep_local ? ":local" : ":remote");
      break;
  }
  return o.str();
}

std::vector<std::pair<size_t, Step>> steps_for(uint64_t seed, size_t count) {
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  std::vector<std::pair<size_t, Step>> out;
  for (size_t i = 0; i < count; ++i) {
    const size_t r = pick(100);
    Step s{Op::kEdit, pick(kDevices), 0, pick(kItems), pick(2) == 0};
    s.other = (s.dev + 1 + pick(kDevices - 1)) % kDevices;
    if (r < 40) {
      s.op = Op::kEdit;
    } else if (r < 62) {
      s.op = Op::kSync;
    } else if (r < 78) {
      s.op = Op::kHeld;
    } else if (r < 84) {
      s.op = Op::kCut;
    } else if (r < 89) {
      s.op = Op::kRestart;
    } else {
      s.op = Op::kAnswer;
    }
    out.emplace_back(i, s);
  }
  return out;
}

// The value of an item on a device, as text ("" when it has none).
std::string value_of(Device& d, size_t item) {
  switch (item) {
    case 0:
    case 1: return skill_body(d, item == 0 ? "s0" : "s1").value_or("");
    case 2:
    case 3: {
      const json::Value app = app_settings(d);
      auto it = app.find(item == 2 ? "theme" : "fontScale");
      return it == app.end() ? "" : it->dump();
    }
    default: {
      enter(d);
      auto g = d.shared().lock();
      auto r = g->mcp_servers.find("m0", agent_capabilities::CapabilityLevel::kGlobal,
                                   std::nullopt);
      EXPECT_TRUE(r) << r.error().message;
      return r && *r && (*r)->config.command ? *(*r)->config.command : "";
    }
  }
}

// What a user did, to tell a lost edit from one the user superseded or turned down.
struct Ledger {
  struct Edit {
    size_t item;
    std::string value;
    std::string over;  // the value the device held when the user changed it
    size_t step;
  };
  std::vector<Edit> edits;
  std::set<std::pair<size_t, std::string>> turned_down;
};

void edit(Device& d, size_t item, size_t step, Ledger& ledger) {
  const std::string tag = "dev-" + std::to_string(step);
  const std::string before = value_of(d, item);
  std::string after;
  switch (item) {
    case 0:
    case 1:
      put_skill(d, item == 0 ? "s0" : "s1", tag);
      after = tag;
      break;
    case 2:
      set_app_key(d, "theme", tag);
      after = json::Value(tag).dump();
      break;
    case 3:
      set_app_key(d, "fontScale", int64_t(step + 1));
      after = json::Value(int64_t(step + 1)).dump();
      break;
    default: {
      mcp_servers::McpServerInput m;
      m.id = "m0";
      m.label = "m0";
      m.level = "global";
      m.transport = "stdio";
      m.command = tag;
      enter(d);
      auto g = d.shared().lock();
      auto r = g->mcp_servers.upsert(m);
      ASSERT_TRUE(r) << r.error().message;
      after = tag;
    }
  }
  ledger.edits.push_back({item, after, before, step});
}

// The item values a copy holds.
std::vector<std::pair<size_t, std::string>> copy_values(const ce::PendingBundle& bundle,
                                                        const ce::PendingApproval& a) {
  std::vector<std::pair<size_t, std::string>> out;
  const auto& e = a.entity;
  if (e.domain == "skills") {
    out.emplace_back(e.label.starts_with("s0") ? 0 : 1, copy_body(bundle, a));
  } else if (e.domain == "mcp") {
    out.emplace_back(4, e.payload.value("command", ""));
  } else if (e.domain == "application") {
    if (auto it = e.payload.find("theme"); it != e.payload.end()) out.emplace_back(2, it->dump());
    if (auto it = e.payload.find("fontScale"); it != e.payload.end())
      out.emplace_back(3, it->dump());
  }
  return out;
}

// Answers every conflict of `d` (keeping its ":local" copy or else a ":remote" one), noting
// the versions turned down; then accepts the other waiting changes.
void answer_conflicts(Device& d, bool keep_local, Ledger& ledger) {
  const std::string keep = keep_local ? ":local" : ":remote";
  for (int guard = 0; guard < 32; ++guard) {
    auto bundle = d.pending();
    if (!bundle) break;
    std::optional<ce::PendingApproval> pick;
    std::string plain;
    for (const auto& a : bundle->approvals) {
      auto base = ce::conflict_base_id(a.entity.entity_id);
      if (!base || a.approved) continue;
      EXPECT_FALSE(ce::conflict_base_id(*base)) << "two suffixes: " << a.entity.entity_id;
      const std::string suffix = a.entity.entity_id.substr(base->size());
      if (pick && *base != plain) continue;
      if (!pick || suffix == keep) {
        pick = a;
        plain = *base;
      }
    }
    if (!pick) break;
    const auto kept = copy_values(*bundle, *pick);
    for (const auto& a : bundle->approvals) {
      if (a.entity.domain != pick->entity.domain ||
          ce::conflict_base_id(a.entity.entity_id) != plain || a.approval_id == pick->approval_id)
        continue;
      for (const auto& v : copy_values(*bundle, a)) {
        if (std::find(kept.begin(), kept.end(), v) == kept.end()) ledger.turned_down.insert(v);
      }
    }
    auto r = answer(d, *pick);
    ASSERT_TRUE(r) << r.error().message;
  }
  accept_changes(d);
}

const ServerSetup kSetups[] = {
    {"nephele strict", Kind::kNephele, ce::RemoteMode::Strict},
    {"lighttpd strict", Kind::kLighttpd, ce::RemoteMode::Strict},
    {"lighttpd append-only", Kind::kLighttpd, ce::RemoteMode::AppendOnly},
    {"rclone append-only", Kind::kRclone, ce::RemoteMode::AppendOnly},
    {"nginx append-only", Kind::kNginx, ce::RemoteMode::AppendOnly},
};

// One run of the steps, then the settling and the checks. Failures are reported through gtest;
// returns early after the first failing phase. False when the servers cannot start.
bool run(const ServerSetup& setup, const std::vector<std::pair<size_t, Step>>& steps,
         const testing::TestPartResultArray* failures) {
  auto failed = [&] { return failures ? failures->size() > 0 : testing::Test::HasFailure(); };
  auto f = Fleet::make(setup.kind, setup.mode, kDevices);
  if (!f) return false;
  Ledger ledger;
  for (const auto& [index, s] : steps) {
    Device& d = f->dev(s.dev);
    switch (s.op) {
      case Op::kEdit: edit(d, s.item, index, ledger); break;
      case Op::kSync: (void)host_sync(d); break;
      case Op::kHeld: {
        std::vector<std::string> errors;
        sync_held(*f, s.dev, {s.other}, &errors);
        break;
      }
      case Op::kCut:
        EXPECT_TRUE(f->rule(s.dev, {{"action", "cut"}, {"method", "PUT"}, {"afterBytes", 16}}));
        (void)host_sync(d);
        EXPECT_TRUE(f->rule(s.dev, {{"clear", true}}));
        break;
      case Op::kRestart: d.restart(); break;
      case Op::kAnswer: answer_conflicts(d, s.keep_local, ledger); break;
    }
    if (failed()) return true;
  }

  // Sync until quiet: a round in which nothing waits and the server does not change.
  bool quiet = false;
  size_t files = f->server_files();
  for (int round = 0; round < 10 && !quiet; ++round) {
    bool waiting = false;  // something was asked in this round
    for (size_t i = 0; i < kDevices; ++i) {
      auto r = host_sync(f->dev(i));
      EXPECT_TRUE(r) << "settling round " << round << ", dev" << i << ": " << r.error().message;
      waiting |= !approvals(f->dev(i)).empty();
      answer_conflicts(f->dev(i), true, ledger);
      if (failed()) return true;
    }
    const size_t now = f->server_files();
    quiet = !waiting && now == files;
    files = now;
  }
  EXPECT_TRUE(quiet) << "the devices did not settle in 10 rounds";
  if (failed()) return true;

  for (size_t item = 0; item < kItems; ++item) {
    const std::string final_value = value_of(f->dev(0), item);
    for (size_t i = 1; i < kDevices; ++i)
      EXPECT_EQ(value_of(f->dev(i), item), final_value)
          << kItemNames[item] << " differs on dev" << i;
    for (const auto& e : ledger.edits) {
      if (e.item != item || e.value == final_value) continue;
      const bool superseded =
          std::any_of(ledger.edits.begin(), ledger.edits.end(), [&](const Ledger::Edit& later) {
            return later.item == item && later.over == e.value && later.step > e.step;
          });
      EXPECT_TRUE(superseded || ledger.turned_down.contains({item, e.value}))
          << "the edit of step #" << e.step << " (" << kItemNames[item] << " = " << e.value
          << ") is lost; the value is " << final_value;
    }
  }
  for (auto& d : f->devices) {
    EXPECT_EQ(public_state(*d).value("status", ""), "upToDate");
    enter(*d);
    auto g = d->shared().lock();
    auto skills = g->skills.list(agent_capabilities::CapabilityLevel::kGlobal, std::nullopt);
    EXPECT_TRUE(skills && skills->size() <= 2u) << "a skill is there twice";
  }
  return true;
}

std::string failure_text(const testing::TestPartResultArray& results) {
  std::string out;
  for (int i = 0; i < results.size(); ++i) {
    out += results.GetTestPartResult(i).message();
    out += "\n";
  }
  return out;
}

// Runs the steps with gtest's failures caught; their text, empty when the run passed.
std::string failures_of(const ServerSetup& setup, const std::vector<std::pair<size_t, Step>>& steps,
                        bool* started) {
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter catcher(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    *started = run(setup, steps, &results);
  }
  return failure_text(results);
}

size_t env_number(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return size_t(std::strtoull(v, nullptr, 10));
}

TEST(SyncRandom, ThreeDevicesSettleWithoutLosingAChange) {
  std::vector<uint64_t> seeds = {11, 29};
  if (const size_t n = env_number("VELT_SYNC_SEEDS", 0)) {
    seeds.clear();
    for (uint64_t s = 1; s <= n; ++s) seeds.push_back(s);
  }
  const size_t count = env_number("VELT_SYNC_STEPS", 24);
  const char* only = std::getenv("VELT_SYNC_SETUP");
  const bool shrink = env_number("VELT_SYNC_SHRINK", 1) != 0;
  for (const auto& setup : kSetups) {
    if (only && !std::string_view(setup.name).contains(only)) continue;
    for (uint64_t seed : seeds) {
      SCOPED_TRACE(std::string(setup.name) + ", seed " + std::to_string(seed));
      auto steps = steps_for(seed, count);
      bool started = true;
      const auto began = std::chrono::steady_clock::now();
      std::string why = failures_of(setup, steps, &started);
      if (!started) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
      std::cerr << "sync random: " << setup.name << ", seed " << seed << ": "
                << (why.empty() ? "settled" : "FAILED") << " in "
                << std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - began)
                       .count()
                << " s\n";
      if (why.empty()) continue;
      // Shrink: drop steps, last first, while the run still fails (for ten minutes at most).
      const auto shrink_until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
      for (size_t i = steps.size();
           shrink && i-- > 0 && std::chrono::steady_clock::now() < shrink_until;) {
        auto fewer = steps;
        fewer.erase(fewer.begin() + long(i));
        std::string again = failures_of(setup, fewer, &started);
        if (!again.empty()) {
          steps = std::move(fewer);
          why = std::move(again);
        }
      }
      std::string listing;
      for (const auto& [index, s] : steps) listing += "  " + describe(s, index) + "\n";
      ADD_FAILURE() << setup.name << ", seed " << seed << " fails with these steps:\n"
                    << listing << why;
    }
  }
}

}  // namespace
}  // namespace sync_random_test

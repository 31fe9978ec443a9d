// The three-way merge: every row of the decision table, the deletion cases, the application
// entity's key-by-key merge, tombstones for local deletions and the entity limit.
#include "config_sync/merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config_sync/digest.h"
#include "config_sync/domains.h"
#include "config_sync/printers.h"
#include "json/reader.h"

namespace merge_test {

namespace {

using config_sync::domains::CategorySelection;
using config_sync::domains::PortableEntity;
using config_sync::domains::RevisionManifest;
using namespace config_sync::merge;

json::Value js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

PortableEntity ent(std::string domain, std::string id, std::string_view payload,
                   std::string label = "Item", bool requires_approval = false,
                   std::vector<std::string> resources = {}) {
  return config_sync::domains::entity(std::move(domain), std::move(id), std::move(label),
                                      js(payload), requires_approval, true, true,
                                      std::move(resources));
}

PortableEntity tomb(PortableEntity e, bool requires_approval) {
  e.deleted = true;
  e.requires_approval = requires_approval;
  e.resource_ids.clear();
  return e;
}
PortableEntity tomb(const PortableEntity& e) { return tomb(e, e.requires_approval); }

PortableEntity relabel(PortableEntity e, std::string id_suffix, std::string label_suffix) {
  e.entity_id += id_suffix;
  e.label += label_suffix;
  return e;
}

RevisionManifest manifest(std::vector<PortableEntity> entities) {
  RevisionManifest m;
  m.revision_id = "r";
  m.created_at = "2026-01-01T00:00:00+00:00";
  m.entities = std::move(entities);
  return m;
}

std::vector<PortableEntity> list(const std::optional<PortableEntity>& e) {
  return e ? std::vector<PortableEntity>{*e} : std::vector<PortableEntity>{};
}

std::string describe(const std::vector<PortableEntity>& es) {
  std::string out;
  for (const auto& e : es) {
    out += "  " + e.domain + "/" + e.entity_id + " '" + e.label + "' " + e.digest.substr(0, 8) +
           (e.deleted ? " deleted" : "") + (e.requires_approval ? " approval" : "") + " " +
           e.payload.dump() + "\n";
  }
  return out;
}

struct Row {
  std::string why;
  std::optional<PortableEntity> b, l, r;
  std::vector<PortableEntity> merged;
  std::string conflict_reason = "";  // one conflict of this reason, with both copies
  std::string error = "";
};

void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto base = manifest(list(row.b));
    const auto local = manifest(list(row.l));
    const auto remote = manifest(list(row.r));
    auto res = three_way(row.b ? &base : nullptr, local, &remote);
    if (!row.error.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message;
    std::vector<PortableEntity> expected = row.merged;
    if (!row.conflict_reason.empty()) {
      ASSERT_EQ(res->conflicts.size(), 1u);
      const auto& c = res->conflicts[0];
      EXPECT_EQ(c.domain, row.l->domain);
      EXPECT_EQ(c.entity_id, row.l->entity_id);
      EXPECT_EQ(c.label, row.b ? row.b->label : row.l->label);
      EXPECT_EQ(c.local_digest, row.l->digest);
      EXPECT_EQ(c.remote_digest, row.r->digest);
      EXPECT_EQ(c.reason, row.conflict_reason);
      expected = {relabel(*row.l, ":local", " (local)"), relabel(*row.r, ":remote", " (remote)")};
    } else {
      EXPECT_TRUE(res->conflicts.empty());
    }
    EXPECT_EQ(res->entities, expected) << "got:\n"
                                       << describe(res->entities) << "want:\n"
                                       << describe(expected);
  }
}

TEST(ThreeWay, DecisionTable) {
  const auto b = ent("providers", "openai", R"({"model":"a"})", "Base label", true, {"r1"});
  const auto l_edit = ent("providers", "openai", R"({"model":"b"})", "Local label");
  const auto r_edit = ent("providers", "openai", R"({"model":"c"})", "Remote label");
  const auto same_as_l = ent("providers", "openai", R"({"model":"b"})", "Other label");
  auto r_unchanged = b;
  r_unchanged.label = "Renamed remotely";
  const auto r_edit_then_deleted = tomb(r_edit);

  const std::vector<Row> rows = {
      {"both made the same change: local kept", b, l_edit, same_as_l, {l_edit}},
      {"nothing changed", b, b, r_unchanged, {b}},
      {"remote changed", b, b, r_edit, {r_edit}},
      {"local changed", b, l_edit, r_unchanged, {l_edit}},
      {"both changed differently", b, l_edit, r_edit, {}, std::string(kReasonSameUnit)},
      {"local deleted, remote edited: the edit wins", b, tomb(b), r_edit, {r_edit}},
      {"local edited, remote deleted: the edit wins", b, l_edit, tomb(b), {l_edit}},
      {"local edited, remote edited then deleted",
       b,
       l_edit,
       r_edit_then_deleted,
       {},
       std::string(kReasonDeleteVersusEdit)},
      {"local edited then deleted, remote edited",
       b,
       tomb(l_edit),
       r_edit,
       {},
       std::string(kReasonDeleteVersusEdit)},
      {"remote left the key, local unchanged: the key leaves", b, b, std::nullopt, {}},
      {"remote left the key, local changed",
       b,
       l_edit,
       std::nullopt,
       {},
       "",
       "CONFIG_SYNC_REMOTE: remote merge state missing (the remote revision lost an item changed on "
       "this device); restore a revision from the sync history, or disconnect sync and set it up "
       "again"},
      {"local left the key, remote unchanged", b, std::nullopt, r_unchanged, {}},
      {"local left the key, remote changed",
       b,
       std::nullopt,
       r_edit,
       {},
       "",
       "CONFIG_SYNC_REMOTE: local merge state missing (a revision lost an item another device "
       "changed); restore a revision from the sync history, or disconnect sync and set it up "
       "again"},
      {"deleted on both sides", b, std::nullopt, std::nullopt, {tomb(b, false)}},
      {"no base, same on both sides", std::nullopt, l_edit, same_as_l, {l_edit}},
      {"no base, different",
       std::nullopt,
       l_edit,
       r_edit,
       {},
       std::string(kReasonIndependentInitial)},
      {"only local", std::nullopt, l_edit, std::nullopt, {l_edit}},
      {"only remote", std::nullopt, std::nullopt, r_edit, {r_edit}},
  };
  run_rows(rows);
}

TEST(ThreeWay, DeletionsReachTheOtherSide) {
  // A tombstone keeps the digest of what it deletes, so "same digest" alone cannot tell a
  // deletion from no change; the side whose `deleted` moved away from the base wins.
  const auto live = ent("skills", "skill:x", R"({"body":"v1"})", "Skill");
  const auto dead = tomb(live);
  const std::vector<Row> rows = {
      {"deleted remotely, unchanged here", live, live, dead, {dead}},
      {"deleted here, unchanged remotely", live, dead, live, {dead}},
      {"re-created here after a deletion", dead, live, dead, {live}},
      {"re-created remotely after a deletion", dead, dead, live, {live}},
      {"deleted on both sides, tombstones on both", live, dead, dead, {dead}},
  };
  run_rows(rows);
}

TEST(ThreeWay, ApplicationEntity) {
  auto app = [](std::string_view payload, std::string label = "Settings") {
    return config_sync::domains::entity("application", "application", std::move(label), js(payload),
                                        false, false, false, {});
  };
  const auto b = app(R"({"theme":"light","fontScale":1,"language":"en"})", "Base settings");
  const std::string app_conflict(kReasonApplicationField);
  const std::vector<Row> rows = {
      {"different keys changed: one entity with both, fresh digest, local label",
       b,
       app(R"({"theme":"dark","fontScale":1,"language":"en"})", "Local"),
       app(R"({"theme":"light","fontScale":1.25,"language":"en"})", "Remote"),
       {app(R"({"theme":"dark","fontScale":1.25,"language":"en"})", "Local")}},
      {"same key changed differently",
       b,
       app(R"({"theme":"dark","fontScale":1,"language":"en"})"),
       app(R"({"theme":"sepia","fontScale":1,"language":"en"})"),
       {},
       app_conflict},
      {"same key changed alike, other key changed remotely",
       b,
       app(R"({"theme":"dark","fontScale":1,"language":"en"})"),
       app(R"({"theme":"dark","fontScale":1,"language":"de"})"),
       {app(R"({"theme":"dark","fontScale":1,"language":"de"})")}},
      {"removed remotely, untouched here: dropped",
       b,
       app(R"({"theme":"light","fontScale":1,"language":"en","enterToSend":true})"),
       app(R"({"theme":"light","fontScale":1})"),
       {app(R"({"theme":"light","fontScale":1,"enterToSend":true})")}},
      {"removed here, changed remotely",
       b,
       app(R"({"theme":"light","fontScale":1})"),
       app(R"({"theme":"light","fontScale":1,"language":"fr"})"),
       {},
       app_conflict},
      {"1 and 1.0 differ key by key",
       b,
       app(R"({"theme":"light","fontScale":1.0,"language":"en"})"),
       app(R"({"theme":"light","fontScale":1,"language":"en","keybindings":{}})"),
       {app(R"({"theme":"light","fontScale":1.0,"language":"en","keybindings":{}})")}},
      {"added on both sides with different values",
       b,
       app(R"({"theme":"light","fontScale":1,"language":"en","x":[1]})"),
       app(R"({"theme":"light","fontScale":1,"language":"en","x":[2]})"),
       {},
       app_conflict},
      {"a tombstone is never merged key by key",
       b,
       tomb(app(R"({"theme":"dark"})")),
       app(R"({"theme":"light","fontScale":2,"language":"en"})"),
       {},
       app_conflict},
      {"payload not an object",
       b,
       app(R"(["theme"])"),
       app(R"({"theme":"dark"})"),
       {},
       app_conflict},
      {"unchanged on both sides", b, b, b, {b}},
      {"fresh device with {} takes the remote settings",
       std::nullopt,
       app("{}", "Fresh"),
       app(R"({"theme":"dark","fontScale":1.5})", "Remote"),
       {app(R"({"theme":"dark","fontScale":1.5})", "Fresh")}},
      {"fresh device with settings of its own",
       std::nullopt,
       app(R"({"theme":"light"})"),
       app(R"({"theme":"dark"})"),
       {},
       std::string(kReasonIndependentInitial)},
      {"fresh device with {} and a remote tombstone",
       std::nullopt,
       app("{}"),
       tomb(app(R"({"theme":"dark"})")),
       {},
       std::string(kReasonIndependentInitial)},
  };
  run_rows(rows);
}

TEST(ThreeWay, FirstSynchronisationKeepsTheLocalListSorted) {
  const auto a = ent("skills", "b", "1");
  const auto c = ent("application", "application", "{}");
  const auto d = ent("skills", "a", "2");
  const auto dup_old = ent("mcp", "m", R"("old")");
  const auto dup_new = ent("mcp", "m", R"("new")");
  auto res = three_way(nullptr, manifest({a, dup_old, c, d, dup_new}), nullptr);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->conflicts.empty());
  EXPECT_EQ(res->entities, (std::vector<PortableEntity>{c, dup_new, d, a}))
      << describe(res->entities);
}

TEST(ThreeWay, ConflictCopiesSortByteWise) {
  // "a-b" sorts before "a:local" ('-' < ':'), and upper-case domains before lower-case.
  const auto b = ent("mcp", "a", R"(0)");
  const auto base = manifest({b});
  const auto remote = manifest({ent("mcp", "a", "2")});
  auto res = three_way(
      &base, manifest({ent("mcp", "a", "1"), ent("mcp", "a-b", "1"), ent("MCP", "z", "1")}),
      &remote);
  ASSERT_TRUE(res) << res.error().message;
  std::vector<std::string> order;
  for (const auto& e : res->entities) order.push_back(e.domain + "/" + e.entity_id);
  EXPECT_EQ(order, (std::vector<std::string>{"MCP/z", "mcp/a-b", "mcp/a:local", "mcp/a:remote"}));
  ASSERT_EQ(res->conflicts.size(), 1u);
  EXPECT_EQ(res->conflicts[0].entity_id, "a");
}

TEST(ThreeWay, EntityLimitCountsConflictCopies) {
  for (size_t plain : {4094u, 4095u}) {
    SCOPED_TRACE(plain);
    std::vector<PortableEntity> local_list;
    for (size_t i = 0; i < plain; ++i) {
      local_list.push_back(ent("skills", "s" + std::to_string(i), "1"));
    }
    local_list.push_back(ent("providers", "p", R"("local")"));
    const auto local = manifest(local_list);
    const auto remote = manifest({ent("providers", "p", R"("remote")")});
    auto res = three_way(nullptr, local, &remote);
    if (plain + 2 <= 4096) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->entities.size(), 4096u);
      EXPECT_EQ(res->conflicts.size(), 1u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message,
                "CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
    }
  }
}

TEST(ThreeWay, BrokenManifestIsReportedBeforeTheLimit) {
  std::vector<PortableEntity> many;
  for (size_t i = 0; i < 5000; ++i) many.push_back(ent("skills", "s" + std::to_string(i), "1"));
  const auto b = ent("subagents", "x", "1");
  many.push_back(ent("subagents", "x", "2"));  // changed here, missing remotely
  const auto base = manifest({b});
  const auto remote = manifest({});
  auto res = three_way(&base, manifest(many), &remote);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message.starts_with("CONFIG_SYNC_REMOTE: remote merge state missing"));
}

TEST(SnapshotWithTombstones, LocalDeletions) {
  const auto kept = ent("skills", "kept", "1");
  const auto gone = ent("skills", "gone", "1", "Gone", true, {"res"});
  const auto deselected = ent("memory", "mem", "1");
  const auto old_tomb = tomb(ent("mcp", "old", "1"));
  const auto base = manifest({kept, gone, deselected, old_tomb});
  auto selection = CategorySelection::all_selected();  // "memory" not selected

  auto local = manifest({kept});
  snapshot_with_tombstones(&base, local, selection);
  EXPECT_EQ(local.entities, (std::vector<PortableEntity>{old_tomb, deselected, tomb(gone), kept}))
      << describe(local.entities);
  EXPECT_TRUE(local.entities[2].requires_approval);
  EXPECT_TRUE(local.entities[2].resource_ids.empty());
  EXPECT_EQ(local.entities[2].digest, gone.digest);

  // No base: nothing at all happens, not even sorting.
  auto unsorted = manifest({kept, deselected});
  snapshot_with_tombstones(nullptr, unsorted, selection);
  EXPECT_EQ(unsorted.entities, (std::vector<PortableEntity>{kept, deselected}));

  // The local tombstone goes out when the remote left the item alone, and loses to an edit.
  const auto remote_same = manifest({kept, gone, deselected, old_tomb});
  auto res = three_way(&base, local, &remote_same);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->entities, local.entities);
  const auto edited = ent("skills", "gone", "2", "Gone");
  const auto remote_edit = manifest({kept, edited, deselected, old_tomb});
  res = three_way(&base, local, &remote_edit);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->conflicts.empty());
  EXPECT_EQ(res->entities, (std::vector<PortableEntity>{old_tomb, deselected, edited, kept}));
}

TEST(MergeConflictRecord, JsonRoundTrip) {
  const MergeConflict c{"providers",          "p\"1",
                        "Label \xC3\xA9",     std::string(64, 'a'),
                        std::string(64, 'b'), std::string(kReasonSameUnit)};
  const std::string text = to_json_text(c);
  EXPECT_EQ(text, R"({"domain":"providers","entityId":"p\"1","label":"Label é","localDigest":")" +
                      std::string(64, 'a') + R"(","remoteDigest":")" + std::string(64, 'b') +
                      R"(","reason":"same-merge-unit-changed-on-both-devices"})");
  auto back = read_conflict(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, c);
  auto missing = read_conflict(R"({"domain":"d","entityId":"e","label":"l","localDigest":"x",)"
                               R"("remoteDigest":"y","extra":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("missing field `reason`", 0), 0u);
}

}  // namespace

}  // namespace merge_test

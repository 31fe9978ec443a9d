// Merges of revisions that carry conflict copies: the versions in dispute, and what they are called.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_sync/digest.h"
#include "config_sync/engine/approvals.h"
#include "config_sync/engine/conflict_copies.h"
#include "config_sync/merge.h"
#include "printers.h"

namespace engine_conflict_copies_test {

namespace {

namespace cd = config_sync::domains;
namespace ce = config_sync::engine;
namespace cm = config_sync::merge;

cd::PortableEntity app(const std::string& theme) {
  return cd::entity("application", "application", "Application preferences", {{"theme", theme}},
                    false, false, false, {});
}
cd::PortableEntity skill(const std::string& id, const std::string& text) {
  return cd::entity("skills", id, id, {{"text", text}}, false, false, false, {});
}
cd::RevisionManifest manifest(std::vector<cd::PortableEntity> entities) {
  cd::RevisionManifest m;
  m.revision_id = "r";
  m.entities = std::move(entities);
  cd::sort_by_entity_key(m.entities);
  return m;
}
// The base after approving a copy, as the apply stores it.
cd::PortableEntity approved(const cd::PortableEntity& copy) {
  cd::PortableEntity e = copy;
  e.entity_id = ce::conflict_base_id(copy.entity_id).value();
  e.digest = cd::digest_entity(e.domain, e.entity_id, e.deleted, e.requires_approval,
                               e.secret_bearing, e.mapping_required, e.payload, e.resource_ids);
  return e;
}

// The version a copy holds, by the suffix of its id (":local", ":remote", ...).
std::map<std::string, std::string> themes(const cm::MergeResult& r) {
  std::map<std::string, std::string> out;
  for (const auto& e : r.entities) {
    if (e.domain != "application") continue;
    auto plain = ce::conflict_base_id(e.entity_id);
    out[plain ? e.entity_id.substr(plain->size()) : ""] = e.payload.value("theme", "");
  }
  return out;
}

TEST(ConflictCopies, MergesReadCopiesAsVersionsInDispute) {
  const auto [mine, theirs] = cm::choose_conflict(app("solarized"), app("light"));
  const auto [blue_copy, light_copy] = cm::choose_conflict(app("blue"), app("light"));
  const cd::PortableEntity other = skill("s", "x");
  const std::map<std::string, std::string> mine_dismissed = {
      {ce::dismissal_key(mine), ce::dismissal_digest(mine)}};
  const std::map<std::string, std::string> none;
  const cd::RevisionManifest with_copies = manifest({mine, theirs, other});

  struct Case {
    const char* name;
    std::optional<cd::RevisionManifest> base;
    cd::RevisionManifest left;
    cd::RevisionManifest right;
    const std::map<std::string, std::string>* dismissed;  // null: two tips joined
    std::map<std::string, std::string> themes;            // by copy suffix ("" plain)
    size_t conflicts;
  };
  const std::vector<Case> cases = {
      {"no copies: the plain merge", manifest({app("dark")}), manifest({app("dark")}),
       manifest({app("light")}), &none, {{"", "light"}}, 0},
      {"the remote holds the entity beside its copies: the entity counts",
       manifest({app("dark")}), manifest({app("dark")}), manifest({mine, theirs, app("light")}),
       &none, {{"", "light"}}, 0},
      {"answered here: remote copy approved, the local one dismissed",
       manifest({approved(theirs), other}), manifest({app("light"), other}), with_copies,
       &mine_dismissed, {{"", "light"}}, 0},
      {"answered here, then changed here", manifest({approved(theirs), other}),
       manifest({app("blue"), other}), with_copies, &mine_dismissed, {{"", "blue"}}, 0},
      {"open, this device's version among the copies: it is the local one",
       manifest({app("light"), other}), manifest({app("light"), other}), with_copies, &none,
       {{":local", "light"}, {":remote", "solarized"}}, 1},
      {"open, the local version moved on: three versions",
       manifest({app("dark"), other}), manifest({app("blue"), other}), with_copies, &none,
       {{":local", "blue"}, {":remote", ""}, {":remote-2", ""}}, 1},
      {"open, the base holds neither copy's version: a dismissal does not answer it",
       manifest({app("dark"), other}), manifest({app("dark"), other}), with_copies,
       &mine_dismissed, {{":remote", ""}, {":remote-2", ""}}, 1},
      {"answered elsewhere: the remote's answer stands", manifest({approved(mine)}),
       manifest({app("solarized")}), manifest({app("light")}), &mine_dismissed,
       {{"", "light"}}, 0},
      {"tips: copies on one side, the entity changed on the other",
       manifest({app("light")}), manifest({mine, theirs}), manifest({app("blue")}), nullptr,
       {{":remote", ""}, {":remote-2", ""}}, 1},
      {"tips: two disputes over one version", manifest({app("light")}),
       manifest({mine, theirs}), manifest({blue_copy, light_copy}), nullptr,
       {{":remote", ""}, {":remote-2", ""}, {":remote-3", ""}}, 1},
      {"tips: one side answered, the other still open", manifest({mine, theirs}),
       manifest({mine, theirs, other}), manifest({app("light")}), nullptr, {{"", "light"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = ce::merge_with_copies(c.base ? &*c.base : nullptr, c.left, &c.right,
                                        ce::MergeView{.dismissed = c.dismissed});
    ASSERT_TRUE(merged) << merged.error().message;
    auto got = themes(*merged);
    ASSERT_EQ(got.size(), c.themes.size());
    for (const auto& [suffix, theme] : c.themes) {
      ASSERT_TRUE(got.contains(suffix)) << suffix;
      if (!theme.empty()) {
        EXPECT_EQ(got.at(suffix), theme) << suffix;
      }
    }
    EXPECT_EQ(merged->conflicts.size(), c.conflicts);
    for (const auto& e : merged->entities) {
      // No id carries two suffixes, and a copy's label one mark.
      auto plain = ce::conflict_base_id(e.entity_id);
      if (plain) {
        EXPECT_FALSE(ce::conflict_base_id(*plain)) << e.entity_id;
      }
      EXPECT_EQ(e.label.find(" (local) ("), std::string::npos) << e.label;
      EXPECT_EQ(e.label.find(" (remote) ("), std::string::npos) << e.label;
    }
    // What both sides hold already is nothing new.
    cd::RevisionManifest result = manifest(merged->entities);
    EXPECT_TRUE(ce::same_versions(&result, &result, cd::CategorySelection::all_selected()));
  }
}

// The answer published: a later local change wins over it, a deletion goes out as a deletion.
TEST(ConflictCopies, AnAnsweredConflictMergesLikeItsEntity) {
  const auto [mine, theirs] = cm::choose_conflict(app("solarized"), app("light"));
  const cd::RevisionManifest remote = manifest({mine, theirs});
  const cd::RevisionManifest base = manifest({approved(mine)});
  const std::map<std::string, std::string> dismissed = {
      {ce::dismissal_key(theirs), ce::dismissal_digest(theirs)}};
  const ce::MergeView view{.dismissed = &dismissed};
  for (const auto& [local, theme] : std::vector<std::pair<cd::RevisionManifest, std::string>>{
           {manifest({app("solarized")}), "solarized"}, {manifest({app("blue")}), "blue"}}) {
    auto merged = ce::merge_with_copies(&base, local, &remote, view);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->entities.size(), 1u);
    EXPECT_EQ(merged->entities[0], app(theme));
  }
  cd::RevisionManifest gone = manifest({});
  cm::snapshot_with_tombstones(&base, gone, cd::CategorySelection{});
  auto merged = ce::merge_with_copies(&base, gone, &remote, view);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->entities.size(), 1u);
  EXPECT_TRUE(merged->entities[0].deleted);
  EXPECT_EQ(merged->entities[0].entity_id, "application");
}

cd::PortableEntity prefs(const json::Value& payload) {
  return cd::entity("application", "application", "Application preferences", payload, false,
                    false, false, {});
}

// The settings entity in dispute is decided key by key: a change of another key goes into every
// copy and leaves an answer standing; only the key changed on two devices stays in dispute; a
// fresh device's {} is no version of its own.
TEST(ConflictCopies, SettingsInDisputeMergeKeyByKey) {
  using json::Value;
  const Value a = {{"theme", "a"}};
  const Value b = {{"theme", "b"}};
  const Value a_de = {{"theme", "a"}, {"language", "de"}};
  const Value b_de = {{"theme", "b"}, {"language", "de"}};
  // B's bundle: its own version and A's; B approved its own, turning A's down.
  const auto [b_local, a_remote] = cm::choose_conflict(prefs(b), prefs(a));
  const std::map<std::string, std::string> b_answered = {
      {ce::dismissal_key(a_remote), ce::dismissal_digest(a_remote)}};
  // A's revision once A, not yet asked, changed `language`: both versions carry it.
  const auto [a_de_local, b_de_remote] = cm::choose_conflict(prefs(a_de), prefs(b_de));
  const std::map<std::string, std::string> none;
  const cd::RevisionManifest held = manifest({prefs(b)});

  struct Case {
    const char* name;
    std::optional<cd::RevisionManifest> base;
    cd::RevisionManifest left;
    cd::RevisionManifest right;
    const std::map<std::string, std::string>* dismissed;  // null: two tips joined
    const cd::RevisionManifest* held;
    std::map<std::string, Value> payloads;  // by copy suffix ("" plain)
    std::string reason;                     // of the one conflict, "" none
  };
  const std::string field(cm::kReasonApplicationField);
  const std::vector<Case> cases = {
      {"answered here, another key changed there: the answer stands with the key",
       manifest({prefs(b)}), manifest({prefs(b)}), manifest({a_de_local, b_de_remote}),
       &b_answered, nullptr, {{"", b_de}}, ""},
      {"answered here, a third key changed here too", manifest({prefs(b)}),
       manifest({prefs({{"theme", "b"}, {"fontScale", 2}})}), manifest({a_de_local, b_de_remote}),
       &b_answered, nullptr, {{"", {{"theme", "b"}, {"language", "de"}, {"fontScale", 2}}}}, ""},
      {"not answered, another key changed here: it goes into both copies", manifest({prefs(a)}),
       manifest({prefs(a_de)}), manifest({b_local, a_remote}), &none, nullptr,
       {{":local", a_de}, {":remote", b_de}}, field},
      {"not answered, the same key changed there again: still one dispute of two",
       manifest({prefs(b)}), manifest({prefs(b)}),
       manifest({cm::choose_conflict(prefs({{"theme", "c"}}), prefs(b)).first,
                 cm::choose_conflict(prefs({{"theme", "c"}}), prefs(b)).second}),
       &none, nullptr, {{":local", b}, {":remote", {{"theme", "c"}}}}, field},
      {"asked, changed the key in dispute since: the new version replaces the held one",
       manifest({prefs(Value::object())}), manifest({prefs({{"theme", "c"}})}),
       manifest({a_de_local, b_de_remote}), &none, &held,
       {{":local", {{"theme", "c"}, {"language", "de"}}}, {":remote", a_de}}, field},
      {"a fresh device's {} is no version: the two in dispute, both remote",
       std::nullopt, manifest({prefs(Value::object())}), manifest({a_de_local, b_de_remote}),
       &none, nullptr, {{":remote", Value()}, {":remote-2", Value()}},
       std::string(cm::kReasonIndependentInitial)},
      {"a fresh device with a key of its own keeps it in every copy", std::nullopt,
       manifest({prefs({{"fontFamily", "mono"}})}), manifest({a_de_local, b_de_remote}), &none,
       nullptr,
       {{":remote", Value()}, {":remote-2", Value()}},
       std::string(cm::kReasonIndependentInitial)},
      {"tips: one answered, the other changed another key", manifest({b_local, a_remote}),
       manifest({prefs(b)}), manifest({a_de_local, b_de_remote}), nullptr, nullptr,
       {{"", b_de}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = ce::merge_with_copies(c.base ? &*c.base : nullptr, c.left, &c.right,
                                        ce::MergeView{.dismissed = c.dismissed, .held = c.held});
    ASSERT_TRUE(merged) << merged.error().message;
    std::map<std::string, Value> got;
    for (const auto& e : merged->entities) {
      auto plain = ce::conflict_base_id(e.entity_id);
      got[plain ? e.entity_id.substr(plain->size()) : ""] = e.payload;
      // Every version's digest is its own, as the apply and the dismissals compare them.
      EXPECT_EQ(e.digest, cd::digest_entity(e.domain, plain.value_or(e.entity_id), e.deleted,
                                            e.requires_approval, e.secret_bearing,
                                            e.mapping_required, e.payload, e.resource_ids))
          << e.entity_id;
      if (std::string(c.name).starts_with("a fresh device with")) {
        EXPECT_EQ(e.payload.value("fontFamily", ""), "mono");
      }
    }
    ASSERT_EQ(got.size(), c.payloads.size()) << Value(got).dump();
    for (const auto& [suffix, payload] : c.payloads) {
      ASSERT_TRUE(got.contains(suffix)) << suffix << " " << Value(got).dump();
      if (!payload.is_null()) {
        EXPECT_EQ(got.at(suffix), payload) << suffix;
      }
    }
    if (c.reason.empty()) {
      EXPECT_TRUE(merged->conflicts.empty());
    } else {
      ASSERT_EQ(merged->conflicts.size(), 1u);
      EXPECT_EQ(merged->conflicts[0].reason, c.reason);
      EXPECT_EQ(merged->conflicts[0].entity_id, "application");
    }
  }
}

// A dispute compares by its versions, whatever this device calls the copies.
TEST(ConflictCopies, SameVersionsIgnoresWhatCopiesAreCalled) {
  const auto [a_local, b_remote] = cm::choose_conflict(app("a"), app("b"));
  const auto [b_local, a_remote] = cm::choose_conflict(app("b"), app("a"));
  const auto all = cd::CategorySelection::all_selected();
  const auto x = manifest({a_local, b_remote});
  const auto y = manifest({b_local, a_remote});
  EXPECT_TRUE(ce::same_versions(&x, &y, all));
  const auto plain = manifest({app("a")});
  EXPECT_FALSE(ce::same_versions(&x, &plain, all));
  EXPECT_TRUE(ce::settled_by(plain, x, all));
  EXPECT_FALSE(ce::settled_by(manifest({app("c")}), x, all));
}

}  // namespace

}  // namespace engine_conflict_copies_test

// The three sides a merge gets when the remote revision carries conflict copies.
#include <gtest/gtest.h>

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
std::vector<std::string> ids(const cd::RevisionManifest& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entities) out.push_back(e.domain + ":" + e.entity_id);
  return out;
}

TEST(ConflictCopies, MergeSides) {
  const auto [mine, theirs] = cm::choose_conflict(app("solarized"), app("light"));
  const cd::PortableEntity other = skill("s", "x");
  const std::map<std::string, std::string> mine_dismissed = {
      {ce::dismissal_key(mine), ce::dismissal_digest(mine)}};
  const cd::RevisionManifest with_copies = manifest({mine, theirs, other});

  struct Case {
    const char* name;
    std::optional<cd::RevisionManifest> base;
    cd::RevisionManifest local;
    cd::RevisionManifest remote;
    std::map<std::string, std::string> dismissed;
    bool untouched;                     // no sides: the merge takes the three as they are
    std::vector<std::string> base_ids;  // the sides' entity keys otherwise
    std::vector<std::string> local_ids;
    std::vector<std::string> remote_ids;
    std::vector<std::string> merged_ids;  // what three_way then gives
  };
  const std::vector<Case> cases = {
      {"no copies",
       manifest({app("dark")}),
       manifest({app("dark")}),
       manifest({app("light")}),
       {},
       true,
       {},
       {},
       {},
       {}},
      {"the remote holds the entity beside its copies",
       manifest({app("dark")}),
       manifest({app("dark")}),
       manifest({mine, theirs, app("light")}),
       {},
       true,
       {},
       {},
       {},
       {}},
      {"answered: remote copy approved, the local one dismissed",
       manifest({approved(theirs), other}),
       manifest({app("light"), other}),
       with_copies,
       mine_dismissed,
       false,
       {"application:application", "skills:s"},
       {"application:application", "skills:s"},
       {"application:application", "skills:s"},
       {"application:application", "skills:s"}},
      {"open: nothing dismissed (a device that only received the copies)",
       manifest({app("light"), other}),
       manifest({app("light"), other}),
       with_copies,
       {},
       false,
       {"skills:s"},
       {"skills:s"},
       ids(with_copies),
       ids(with_copies)},
      {"open: the local version moved on while the copies wait",
       manifest({app("dark"), other}),
       manifest({app("blue"), other}),
       with_copies,
       {},
       false,
       {"skills:s"},
       {"skills:s"},
       ids(with_copies),
       ids(with_copies)},
      {"open: the base holds neither copy's version",
       manifest({app("dark"), other}),
       manifest({app("dark"), other}),
       with_copies,
       mine_dismissed,
       false,
       {"skills:s"},
       {"skills:s"},
       ids(with_copies),
       ids(with_copies)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sides =
        ce::merge_sides_for_copies(c.base ? &*c.base : nullptr, c.local, c.remote, c.dismissed);
    if (c.untouched) {
      EXPECT_FALSE(sides);
      continue;
    }
    ASSERT_TRUE(sides);
    ASSERT_TRUE(sides->base);
    EXPECT_EQ(ids(*sides->base), c.base_ids);
    EXPECT_EQ(ids(sides->local), c.local_ids);
    EXPECT_EQ(ids(sides->remote), c.remote_ids);
    auto merged = cm::three_way(&*sides->base, sides->local, &sides->remote);
    ASSERT_TRUE(merged) << merged.error().message;
    EXPECT_EQ(ids(manifest(merged->entities)), c.merged_ids);
    EXPECT_TRUE(merged->conflicts.empty());
  }

  // Without the open entity left out, the local version that moved on breaks the merge.
  auto broken = cm::three_way(&cases[4].base.value(), cases[4].local, &cases[4].remote);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "remote merge state missing");
}

// The answer published: a later local change wins over it, a deletion goes out as a deletion.
TEST(ConflictCopies, AnAnsweredConflictMergesLikeItsEntity) {
  const auto [mine, theirs] = cm::choose_conflict(app("solarized"), app("light"));
  const cd::RevisionManifest remote = manifest({mine, theirs});
  const cd::RevisionManifest base = manifest({approved(mine)});
  const std::map<std::string, std::string> dismissed = {
      {ce::dismissal_key(theirs), ce::dismissal_digest(theirs)}};
  for (const auto& [local, theme] : std::vector<std::pair<cd::RevisionManifest, std::string>>{
           {manifest({app("solarized")}), "solarized"}, {manifest({app("blue")}), "blue"}}) {
    auto sides = ce::merge_sides_for_copies(&base, local, remote, dismissed);
    ASSERT_TRUE(sides);
    auto merged = cm::three_way(&*sides->base, sides->local, &sides->remote);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->entities.size(), 1u);
    EXPECT_EQ(merged->entities[0], app(theme));
  }
  cd::RevisionManifest gone = manifest({});
  cm::snapshot_with_tombstones(&base, gone, cd::CategorySelection{});
  auto sides = ce::merge_sides_for_copies(&base, gone, remote, dismissed);
  ASSERT_TRUE(sides);
  auto merged = cm::three_way(&*sides->base, sides->local, &sides->remote);
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->entities.size(), 1u);
  EXPECT_TRUE(merged->entities[0].deleted);
  EXPECT_EQ(merged->entities[0].entity_id, "application");
}

}  // namespace

}  // namespace engine_conflict_copies_test

// A conflict between two devices settled by an approval, with the host's own capture and apply
// over the application settings, in process against loopback WebDAV servers (Nephele strict,
// Apache append-only): what the next revisions, the bases and the later syncs hold.
#include <gtest/gtest.h>

#include <iostream>

#include "config_sync/engine/handlers.h"
#include "config_sync/engine/host_model.h"
#include "config_sync/engine/remote_append_only.h"
#include "sync_fixture.h"

namespace sync_test {
namespace {

namespace ch = config_sync::engine::handlers;
using test_webdav::Kind;

// Only the application settings take part, so the two devices' captures differ in nothing else.
void application_only(Device& d) {
  d.edit_config([](ce::StoredConfig& c) {
    for (const char* domain : {"providers", "mcp", "skills", "subagents", "instructions",
                               "projects", "plugins", "automation", "credentials", "memory"})
      c.categories[domain] = false;
  });
}

void set_app(Device& d, json::Value settings) {
  auto g = d.shared().lock();
  ASSERT_TRUE(g->db.set_setting("app", settings));
}

json::Value app(Device& d) {
  auto g = d.shared().lock();
  auto v = g->db.get_setting("app");
  EXPECT_TRUE(v && *v);
  return v && *v ? **v : json::Value();
}

Status sync(Device& d) {
  const cp::NoSyncProgress quiet;
  return cc::sync_once(d.shared(), d.outgoing(), quiet, ce::host_model());
}

std::vector<std::string> ids(const cd::RevisionManifest& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entities) out.push_back(e.domain + ":" + e.entity_id);
  return out;
}

const std::vector<std::string> kOnlyApplication = {"application:application"};

struct Pair {
  std::unique_ptr<Server> server;
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;

  // The revision the remote names now: the strict head, or the one device head both point at.
  cd::RevisionManifest current(ce::RemoteMode mode) {
    if (mode == ce::RemoteMode::Strict) {
      auto head = server->head();
      EXPECT_TRUE(head);
      auto m = server->revision(head.value_or(""));
      EXPECT_TRUE(m) << m.error().message;
      return m ? *m : cd::RevisionManifest{};
    }
    const cp::NoSyncProgress quiet;
    auto read = cr::read_append_only_remote(server->t(), server->config(), vault_key(), quiet);
    EXPECT_TRUE(read && *read);
    if (!read || !*read) return {};
    // One tip once the devices agree.
    EXPECT_EQ((*read)->tip_ids.size(), 1u);
    return (*read)->tip_manifests.front();
  }
};

std::unique_ptr<Pair> conflicted(Kind kind, ce::RemoteMode mode) {
  auto p = std::make_unique<Pair>();
  std::string why;
  p->server = Server::start(kind, &why);
  if (!p->server) {
    std::cerr << "WebDAV server cannot start: " << why << "\n";
    return nullptr;
  }
  p->a = std::make_unique<Device>("a", p->server->url(), mode);
  p->b = std::make_unique<Device>("b", p->server->url(), mode);
  application_only(*p->a);
  application_only(*p->b);
  set_app(*p->a, {{"theme", "dark"}});
  EXPECT_TRUE(sync(*p->a));
  EXPECT_TRUE(sync(*p->b));
  EXPECT_EQ(app(*p->b).value("theme", ""), "dark");
  // Both change the theme before syncing: the second to sync holds the conflict.
  set_app(*p->a, {{"theme", "light"}});
  set_app(*p->b, {{"theme", "solarized"}});
  EXPECT_TRUE(sync(*p->a));
  EXPECT_TRUE(sync(*p->b));
  return p;
}

TEST(ConflictSettled, TheApprovedCopyIsPublishedAndNoDeviceIsAskedAgain) {
  struct Case {
    const char* name;
    Kind kind;
    ce::RemoteMode mode;
    const char* approved;                // suffix of the copy approved on B
    const char* theme;                   // the theme both devices end with
    bool changed_while_waiting = false;  // B changes its settings before answering
  };
  const Case cases[] = {
      {"strict, remote copy", Kind::kNephele, ce::RemoteMode::Strict, ":remote", "light"},
      {"strict, local copy", Kind::kNephele, ce::RemoteMode::Strict, ":local", "solarized"},
      {"append-only, remote copy", Kind::kApache, ce::RemoteMode::AppendOnly, ":remote", "light"},
      {"strict, changed here while waiting", Kind::kNephele, ce::RemoteMode::Strict, ":remote",
       "light", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = conflicted(c.kind, c.mode);
    if (!p) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
    if (HasFailure()) return;
    Device& a = *p->a;
    Device& b = *p->b;
    if (c.changed_while_waiting) {
      // The entity in dispute changed again here: the run goes on, B keeps its version, and
      // the remote keeps the copies (and nothing under the plain id) until B answers.
      const json::Value mine = {{"theme", "solarized"}, {"fontScale", 2}};
      set_app(b, mine);
      auto ran = sync(b);
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_EQ(app(b), mine);
      EXPECT_EQ(ids(p->current(c.mode)),
                (std::vector<std::string>{"application:application:local",
                                          "application:application:remote"}));
    }
    auto staged = b.pending();
    ASSERT_TRUE(staged);
    ASSERT_EQ(staged->approvals.size(), 2u);
    const ce::PendingApproval* chosen = nullptr;
    for (const auto& ap : staged->approvals)
      if (ap.entity.entity_id == std::string("application") + c.approved) chosen = &ap;
    ASSERT_TRUE(chosen);
    auto approved = ch::approve(
        b.handle(), {{"approvalId", chosen->approval_id}, {"digest", chosen->entity.digest}},
        b.outgoing(), ce::host_model());
    ASSERT_TRUE(approved) << approved.error().message;
    EXPECT_EQ(app(b).value("theme", ""), c.theme);
    EXPECT_FALSE(b.pending());
    ASSERT_TRUE(b.base());
    EXPECT_EQ(ids(*b.base()), kOnlyApplication);

    // B's next sync publishes the settled settings, and the copies leave the remote.
    ASSERT_TRUE(sync(b));
    cd::RevisionManifest now = p->current(c.mode);
    EXPECT_EQ(ids(now), kOnlyApplication);
    EXPECT_EQ(now.entities.at(0).payload.value("theme", ""), c.theme);
    EXPECT_FALSE(b.pending());
    EXPECT_EQ(ids(*b.base()), kOnlyApplication);

    // A takes it over without being asked; later syncs of either device ask nothing.
    for (int round = 0; round < 2; ++round) {
      for (Device* d : {&a, &b}) {
        SCOPED_TRACE(d == &a ? "A" : "B");
        auto ran = sync(*d);
        ASSERT_TRUE(ran) << ran.error().message;
        EXPECT_FALSE(d->pending());
        EXPECT_EQ(app(*d).value("theme", ""), c.theme);
        ASSERT_TRUE(d->base());
        EXPECT_EQ(ids(*d->base()), kOnlyApplication);
      }
    }
    EXPECT_EQ(ids(p->current(c.mode)), kOnlyApplication);
  }
}

}  // namespace
}  // namespace sync_test

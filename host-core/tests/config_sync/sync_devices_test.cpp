// Conflicts among two and three devices with the host's own configuration model, each device
// through a fault proxy, on the loopback servers in the modes they serve: answering a conflict,
// a device whose head write is held while others sync, and the transient answers servers give
// under concurrency. Each case once lost a change or left the vault unable to sync.
#include <gtest/gtest.h>

#include <set>

#include "fleet_fixture.h"

namespace sync_devices_test {
namespace {

using namespace sync_test;

using test_webdav::Kind;

const ServerSetup kBothModes[] = {
    {"lighttpd strict", Kind::kLighttpd, ce::RemoteMode::Strict},
    {"lighttpd append-only", Kind::kLighttpd, ce::RemoteMode::AppendOnly},
};

#define SYNC_OK(d)                                   \
  do {                                               \
    auto ran_ = host_sync(d);                        \
    ASSERT_TRUE(ran_) << ran_.error().message;       \
  } while (0)

// Every device takes the first device's skills and settings.
void seed(Fleet& f, const std::vector<std::string>& skills) {
  for (const auto& s : skills) put_skill(f.dev(0), s, s + " v0");
  set_app_key(f.dev(0), "theme", "dark");
  SYNC_OK(f.dev(0));
  for (size_t i = 1; i < f.devices.size(); ++i) {
    SYNC_OK(f.dev(i));
    accept_changes(f.dev(i));
    for (const auto& s : skills) EXPECT_EQ(skill_body(f.dev(i), s), s + " v0");
  }
}

TEST(SyncDevices, AnsweringAConflictKeepsWhatChangedHereSince) {
  for (const auto& c : kBothModes) {
    SCOPED_TRACE(c.name);
    auto f = Fleet::make(c.kind, c.mode, 2);
    if (!f) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
    Device& d0 = f->dev(0);
    Device& d1 = f->dev(1);
    ASSERT_NO_FATAL_FAILURE(seed(*f, {"alpha", "beta"}));

    put_skill(d0, "beta", "beta by dev0");
    put_skill(d1, "beta", "beta by dev1");
    SYNC_OK(d0);
    SYNC_OK(d1);
    auto open = copies(d1, "skills");
    ASSERT_EQ(open.size(), 2u);
    ASSERT_TRUE(open.contains(":remote"));

    // Changes made while the conflict waits for an answer.
    put_skill(d1, "alpha", "alpha by dev1");
    set_app_key(d1, "theme", "light");
    auto answered = answer(d1, open.at(":remote"));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(skill_body(d1, "beta"), "beta by dev0");
    EXPECT_EQ(skill_body(d1, "alpha"), "alpha by dev1");
    EXPECT_EQ(app_settings(d1).value("theme", ""), "light");

    // Published with the next sync and taken over by the other device.
    SYNC_OK(d1);
    SYNC_OK(d0);
    accept_changes(d0);
    EXPECT_EQ(skill_body(d0, "alpha"), "alpha by dev1");
    EXPECT_EQ(skill_body(d0, "beta"), "beta by dev0");
    EXPECT_EQ(app_settings(d0).value("theme", ""), "light");
    for (Device* d : {&d0, &d1}) {
      SYNC_OK(*d);
      EXPECT_TRUE(approvals(*d).empty());
      EXPECT_EQ(public_state(*d).value("status", ""), "upToDate");
    }
  }
}

const ServerSetup kAppendOnly[] = {
    {"lighttpd", Kind::kLighttpd, ce::RemoteMode::AppendOnly},
    {"rclone", Kind::kRclone, ce::RemoteMode::AppendOnly},
    {"nginx", Kind::kNginx, ce::RemoteMode::AppendOnly},
};

// Rounds of: each device syncs, then answers its conflicts keeping `keep` and accepts the rest;
// until a round changes nothing on the server and leaves nothing waiting. Then every device
// holds the same body of the skill.
void sync_until_quiet(Fleet& f, const std::string& keep, const std::string& skill) {
  size_t files = f.server_files();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    bool waiting = false;  // something was asked in this round
    for (auto& d : f.devices) {
      SYNC_OK(*d);
      waiting |= !approvals(*d).empty();
      ASSERT_NO_FATAL_FAILURE(answer_all(*d, keep));
    }
    const size_t now = f.server_files();
    const bool quiet = now == files && !waiting;
    files = now;
    if (!quiet) continue;
    const auto first = skill_body(f.dev(0), skill);
    for (auto& d : f.devices) {
      EXPECT_EQ(skill_body(*d, skill), first);
      EXPECT_EQ(public_state(*d).value("status", ""), "upToDate");
    }
    return;
  }
  ADD_FAILURE() << "the devices did not settle";
}

// X in sync on three devices; dev0 and dev1 edit X; dev0 syncs; dev2 syncs and edits X; dev1
// syncs (its conflict left open) while its head write is held and dev2 syncs in full. The
// remote's tips then hold X's copies on one side and a change of X on the other.
TEST(SyncDevices, CopiesOnOneTipAndAChangeOnTheOtherStillMerge) {
  for (const auto& c : kAppendOnly) {
    SCOPED_TRACE(c.name);
    auto f = Fleet::make(c.kind, c.mode, 3);
    if (!f) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
    ASSERT_NO_FATAL_FAILURE(seed(*f, {"x"}));
    put_skill(f->dev(0), "x", "x by dev0");
    put_skill(f->dev(1), "x", "x by dev1");
    SYNC_OK(f->dev(0));
    SYNC_OK(f->dev(2));
    accept_changes(f->dev(2));
    EXPECT_EQ(skill_body(f->dev(2), "x"), "x by dev0");
    put_skill(f->dev(2), "x", "x by dev2");
    ASSERT_NO_FATAL_FAILURE(sync_held(*f, 1, {2}));

    // Every device syncs again; dev1's own version and dev2's are the two in dispute.
    for (auto& d : f->devices) SYNC_OK(*d);
    // dev1 still shows what it was asked before (its answer is due, nothing changed there
    // since, so it leaves the server alone); the others show the tips' dispute.
    std::set<std::string> offered;
    for (size_t i : {0, 2}) {
      auto bundle = f->dev(i).pending();
      ASSERT_TRUE(bundle);
      for (const auto& [suffix, a] : copies(f->dev(i), "skills"))
        offered.insert(copy_body(*bundle, a));
    }
    EXPECT_EQ(offered, (std::set<std::string>{"x by dev1", "x by dev2"}));
    EXPECT_EQ(copies(f->dev(1), "skills").size(), 2u);
    ASSERT_NO_FATAL_FAILURE(sync_until_quiet(*f, ":local", "x"));
  }
}

// All three edit X; dev0 syncs; dev1 syncs while its head write is held and dev2 syncs in full;
// every device then answers with the remote copy, each time it is asked.
TEST(SyncDevices, ThreeWayDisputeAnsweredEverywhereEnds) {
  for (const auto& c : kAppendOnly) {
    SCOPED_TRACE(c.name);
    auto f = Fleet::make(c.kind, c.mode, 3);
    if (!f) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
    ASSERT_NO_FATAL_FAILURE(seed(*f, {"x"}));
    for (size_t i : {0, 1, 2}) put_skill(f->dev(i), "x", "x by dev" + std::to_string(i));
    SYNC_OK(f->dev(0));
    ASSERT_NO_FATAL_FAILURE(sync_held(*f, 1, {2}));
    ASSERT_NO_FATAL_FAILURE(sync_until_quiet(*f, ":remote", "x"));
  }
}

// Three devices edit one skill and sync in the order 0, 1, 2 while dev1's conflict stays open:
// dev2's own version is its ":local", beside both others, and dev2 is in conflict.
TEST(SyncDevices, AThirdDevicesVersionIsItsOwnLocalCopy) {
  for (const auto& c : kBothModes) {
    SCOPED_TRACE(c.name);
    auto f = Fleet::make(c.kind, c.mode, 3);
    if (!f) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
    ASSERT_NO_FATAL_FAILURE(seed(*f, {"x"}));
    for (size_t i : {0, 1, 2}) put_skill(f->dev(i), "x", "x by dev" + std::to_string(i));
    for (size_t i : {0, 1, 2}) SYNC_OK(f->dev(i));
    Device& d2 = f->dev(2);
    auto bundle = d2.pending();
    ASSERT_TRUE(bundle);
    auto offered = copies(d2, "skills");
    ASSERT_EQ(offered.size(), 3u);
    ASSERT_TRUE(offered.contains(":local"));
    EXPECT_EQ(copy_body(*bundle, offered.at(":local")), "x by dev2");
    std::set<std::string> others;
    for (const auto& [suffix, a] : offered)
      if (suffix != ":local") others.insert(copy_body(*bundle, a));
    EXPECT_EQ(others, (std::set<std::string>{"x by dev0", "x by dev1"}));
    EXPECT_EQ(public_state(d2).value("status", ""), "conflict");
    EXPECT_EQ(public_state(f->dev(1)).value("status", ""), "conflict");

    // Keeping its own version keeps it, and the devices settle on one version.
    auto kept = answer(d2, offered.at(":local"));
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(skill_body(d2, "x"), "x by dev2");
    ASSERT_NO_FATAL_FAILURE(sync_until_quiet(*f, ":local", "x"));
  }
}

// rclone answers "423 Locked" to a MKCOL of a collection that exists while another client makes
// it; the fault proxy gives that answer on cue, to MKCOL and to the writes of a revision.
TEST(SyncDevices, LockedAnswersAreRetriedWithinBounds) {
  const std::string vault = "/sync/vault/" + std::string(kVaultId);
  struct Case {
    const char* name;
    const char* method;
    std::string path_prefix;
    int times;
    const char* error;  // empty: the sync succeeds
  };
  const Case cases[] = {
      {"collection create, twice", "MKCOL", vault + "/heads", 2, ""},
      {"revision write, twice", "PUT", vault + "/revisions/", 2, ""},
      {"collection create, three times", "MKCOL", vault + "/heads", 3,
       "CONFIG_SYNC_CONFLICT: WebDAV collection create returned 423 Locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Fleet::make(Kind::kRclone, ce::RemoteMode::AppendOnly, 1);
    if (!f) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
    put_skill(f->dev(0), "alpha", "alpha v0");
    ASSERT_TRUE(f->rule(0, {{"action", "status"},
                            {"status", 423},
                            {"method", c.method},
                            {"pathPrefix", c.path_prefix},
                            {"times", c.times}}));
    auto ran = host_sync(f->dev(0));
    if (*c.error) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().message, c.error);
      ASSERT_TRUE(f->rule(0, {{"clear", true}}));
      ran = host_sync(f->dev(0));
    }
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(f->server->names("heads").size(), 1u);
  }
}

// Nephele keeps what it got of an upload cut off mid-body: the object's name then holds a file
// that does not open, and the next upload of the same content must not fail on it for good.
TEST(SyncDevices, AnObjectCutOffMidUploadIsWrittenAgain) {
  for (const auto& c : {ServerSetup{"nephele strict", Kind::kNephele, ce::RemoteMode::Strict},
                        ServerSetup{"nephele append-only", Kind::kNephele,
                                    ce::RemoteMode::AppendOnly}}) {
    SCOPED_TRACE(c.name);
    auto f = Fleet::make(c.kind, c.mode, 2);
    if (!f) SKIP_WITHOUT_SERVER("the loopback WebDAV server cannot start");
    put_skill(f->dev(0), "alpha", std::string(4096, 'a'));
    ASSERT_TRUE(f->rule(0, {{"action", "cut"},
                            {"method", "PUT"},
                            {"pathPrefix", "/sync/vault/" + std::string(kVaultId) + "/objects/"},
                            {"afterBytes", 64}}));
    EXPECT_FALSE(host_sync(f->dev(0)));
    ASSERT_TRUE(f->rule(0, {{"clear", true}}));
    SYNC_OK(f->dev(0));
    SYNC_OK(f->dev(1));
    accept_changes(f->dev(1));
    EXPECT_EQ(skill_body(f->dev(1), "alpha"), std::string(4096, 'a'));
  }
}

}  // namespace
}  // namespace sync_devices_test

#undef SYNC_OK

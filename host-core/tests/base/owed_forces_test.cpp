// Forces owed to the end of a request: what is forced, when, in what order and how often.
#include "platform/owed_forces.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "platform/fd.h"
#include "platform/file.h"

namespace owed_forces_test {

namespace {

namespace fs = std::filesystem;
using platform::FileOp;

// A Forcible that notes each force in the same log as the file layer's steps (as a kSync of its
// name), failing when told to.
class Named : public platform::Forcible {
 public:
  Named(fs::path name, int error = 0) : name_(std::move(name)), error_(error) {}
  Status force() override {
    ++forces;
    (void)platform::injected_fault(FileOp::kSync, name_);
    if (error_) return fail(platform::os_error(error_).context("force " + name_.string()));
    return {};
  }
  int forces = 0;

 private:
  fs::path name_;
  int error_;
};

// The paths forced, in sorted order (the forces of one scope's end run at once).
std::vector<fs::path> syncs(const test_files::StepLog& log) {
  std::vector<fs::path> out;
  for (const auto& s : log.steps())
    if (s.op == FileOp::kSync || s.op == FileOp::kSyncFolder) out.push_back(s.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OwedForces, OutsideAScopeAFolderIsForcedAtOnceAndAnObjectIsNot) {
  test_files::TempDir dir;
  test_files::StepLog log;
  auto object = std::make_shared<Named>("log");
  ASSERT_FALSE(platform::in_force_scope());
  ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
  platform::owe_force(object);
  EXPECT_EQ(syncs(log), std::vector<fs::path>{dir.path()});
  EXPECT_EQ(object->forces, 0);
  auto missing = platform::owe_dir_sync(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(shown_text(missing.error()), "sync folder " + (dir / "missing").string() +
                                             ": No such file or directory (os error 2)");
}

TEST(OwedForces, AScopeForcesEachOwedThingOnceAtItsEnd) {
  test_files::TempDir dir;
  fs::create_directories(dir / "a");
  test_files::StepLog log;
  auto object = std::make_shared<Named>("log");
  {
    platform::ForceScope scope;
    EXPECT_TRUE(platform::in_force_scope());
    ASSERT_TRUE(platform::owe_dir_sync(dir / "a"));
    ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
    platform::owe_force(object);
    ASSERT_TRUE(platform::owe_dir_sync(dir / "a"));
    platform::owe_force(object);
    {
      platform::ForceScope inner;  // joins the outer scope: its end forces nothing
      ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
      EXPECT_TRUE(inner.end());
    }
    EXPECT_TRUE(syncs(log).empty());
    EXPECT_TRUE(scope.end());
    EXPECT_FALSE(platform::in_force_scope());
  }
  std::vector<fs::path> expected = {"log", dir / "a", dir.path()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(syncs(log), expected);
  EXPECT_EQ(object->forces, 1);
}

TEST(OwedForces, FoldersOnlyAndUnendedScopes) {
  test_files::TempDir dir;
  test_files::StepLog log;
  auto object = std::make_shared<Named>("log");
  {
    platform::ForceScope scope;
    platform::owe_force(object);
    ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
    EXPECT_TRUE(scope.end(platform::OwedForces::kFoldersOnly));
  }
  EXPECT_EQ(syncs(log), std::vector<fs::path>{dir.path()});
  EXPECT_EQ(object->forces, 0);
  log.clear();
  {
    platform::ForceScope scope;  // a request that ended abnormally
    platform::owe_force(object);
    ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
  }
  EXPECT_TRUE(syncs(log).empty());
  EXPECT_FALSE(platform::in_force_scope());
}

// Whether a scope's end has anything to force, asked before it: a request that owes nothing
// ends without waiting for the device.
TEST(OwedForces, WhatAScopeOwesIsToldBeforeItsEnd) {
  using platform::OwedForces;
  test_files::TempDir dir;
  test_files::StepLog log;
  auto object = std::make_shared<Named>("log");
  {
    platform::ForceScope scope;
    EXPECT_FALSE(scope.owes(OwedForces::kAll));
    EXPECT_FALSE(scope.owes(OwedForces::kFoldersOnly));
    platform::owe_force(object);
    EXPECT_TRUE(scope.owes(OwedForces::kAll));
    EXPECT_FALSE(scope.owes(OwedForces::kFoldersOnly));  // a log that may wait
    platform::owed_force_done(object.get());
    EXPECT_FALSE(scope.owes(OwedForces::kAll));
    {
      platform::ForceScope inner;  // the outer scope's end forces what it owes
      ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
      EXPECT_FALSE(inner.owes(OwedForces::kFoldersOnly));
    }
    EXPECT_TRUE(scope.owes(OwedForces::kFoldersOnly));
    EXPECT_TRUE(scope.end(OwedForces::kFoldersOnly));
    EXPECT_FALSE(scope.owes(OwedForces::kAll));
  }
  for (auto which : {OwedForces::kAll, OwedForces::kFoldersOnly}) {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::owe_before_change({}, {dir.path()}));
    EXPECT_TRUE(scope.owes(which));
    (void)scope.end(which);
  }
  {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::owe_file_sync(dir / "missing"));
    EXPECT_TRUE(scope.owes(OwedForces::kFoldersOnly));
  }
  EXPECT_EQ(object->forces, 0);
}

TEST(OwedForces, AFailureIsReportedAndTheOtherForcesStillRun) {
  test_files::TempDir dir;
  test_files::StepLog log;
  auto broken = std::make_shared<Named>("log", EIO);
  platform::ForceScope scope;
  platform::owe_force(broken);
  ASSERT_TRUE(platform::owe_dir_sync(dir / "gone"));
  ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
  auto ended = scope.end();
  ASSERT_FALSE(ended);
  EXPECT_EQ(shown_text(ended.error()), "force log: Input/output error (os error 5)");
  std::vector<fs::path> expected = {"log", dir.path()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(syncs(log), expected);
}

// A folder made and removed within one request (an install's staging folder) owed its force when
// a folder was made in it; by the end it is gone with its entries, and the end succeeds.
TEST(OwedForces, AFolderRemovedBeforeTheEndIsNotForced) {
  test_files::TempDir dir;
  test_files::StepLog log;
  {
    platform::ForceScope scope;
    fs::create_directories(dir / "stage" / "content");
    ASSERT_TRUE(platform::owe_dir_sync(dir / "stage"));
    ASSERT_TRUE(platform::owe_dir_sync(dir.path()));
    fs::remove_all(dir / "stage");
    EXPECT_TRUE(scope.end());
  }
  EXPECT_EQ(syncs(log), std::vector<fs::path>{dir.path()});
}

TEST(OwedForces, AFileIsForcedAtTheEndOrAtOnce) {
  test_files::TempDir dir;
  test_files::write(dir / "f", "x");
  test_files::StepLog log;
  {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::owe_file_sync(dir / "f"));
    ASSERT_TRUE(platform::owe_file_sync(dir / "f"));
    EXPECT_TRUE(syncs(log).empty());
    ASSERT_TRUE(scope.end());
  }
  EXPECT_EQ(syncs(log), std::vector<fs::path>{dir / "f"});
  auto missing = platform::owe_file_sync(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(shown_text(missing.error()),
            "sync " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// The file layer owes the folder of every name it puts in place durably; an atomic-only
// replacement owes nothing.
TEST(OwedForces, DurableReplacementsAndSavesOweTheirFolder) {
  test_files::TempDir dir;
  test_files::StepLog log;
  {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::replace_file(dir / "atomic", "a", platform::Durability::kAtomic));
    EXPECT_TRUE(syncs(log).empty());
    ASSERT_TRUE(platform::replace_file(dir / "durable", "d", platform::Durability::kDurable));
    ASSERT_TRUE(platform::save_file(dir / "saved", "s"));
    // The files are forced as they are written; the folder once, at the end.
    EXPECT_EQ(syncs(log).size(), 2u);
    ASSERT_TRUE(scope.end());
  }
  auto steps_in_scope = log.steps();
  ASSERT_EQ(syncs(log).size(), 3u);
  EXPECT_EQ(steps_in_scope.back().op, FileOp::kSyncFolder);
  EXPECT_EQ(steps_in_scope.back().path, dir.path());
  // Outside a request the save forces its folder itself, after the rename.
  log.clear();
  auto folder = platform::open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(platform::save_file_at(folder->get(), dir.path(), "at", "x"));
  auto steps = log.steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().op, FileOp::kSyncFolder);
  EXPECT_EQ(steps.back().path, dir.path());
  EXPECT_EQ(test_files::read(dir / "at"), "x");
}

// What must precede a change (a review's copy and the folders naming it) is forced in the same
// round as the writer's own new file, before the file is put in place, and only once; outside a
// scope at once; left unused, at the scope's end.
TEST(OwedForces, ForcesOwedBeforeAChangeGoWithTheNewFile) {
  test_files::TempDir dir;
  fs::create_directories(dir / "snap");
  test_files::write(dir / "snap" / "copy", "old");
  test_files::StepLog log;
  {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::owe_before_change(dir / "snap" / "copy", {dir / "snap", dir.path()}));
    EXPECT_TRUE(syncs(log).empty());
    ASSERT_TRUE(platform::save_file(dir / "target", "new"));
    size_t rename_step = log.steps().size();
    for (size_t i = 0; i < log.steps().size(); ++i)
      if (log.steps()[i].op == FileOp::kRename) {
        rename_step = i;
        break;
      }
    ASSERT_LT(rename_step, log.steps().size());
    EXPECT_LT(log.first(FileOp::kSync, dir / "snap" / "copy"), rename_step);
    EXPECT_LT(log.first(FileOp::kSyncFolder, dir / "snap"), rename_step);
    EXPECT_LT(log.first(FileOp::kSyncFolder, dir.path()), rename_step);
    // The new file's own force, in the same round.
    EXPECT_EQ(syncs(log).size(), 4u);
    log.clear();
    ASSERT_TRUE(platform::save_file(dir / "second", "2"));
    EXPECT_FALSE(log.has(FileOp::kSync, dir / "snap" / "copy"));
    ASSERT_TRUE(scope.end());
  }
  EXPECT_EQ(test_files::read(dir / "target"), "new");

  log.clear();
  ASSERT_TRUE(platform::owe_before_change(dir / "snap" / "copy", {dir / "snap"}));
  EXPECT_EQ(syncs(log), (std::vector<fs::path>{dir / "snap", dir / "snap" / "copy"}));

  log.clear();
  {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::owe_before_change(dir / "snap" / "copy", {dir / "snap"}));
    ASSERT_TRUE(scope.end());
  }
  EXPECT_EQ(syncs(log), (std::vector<fs::path>{dir / "snap", dir / "snap" / "copy"}));

  // A copy whose change never came and which was removed (its tool call failed) has nothing left
  // to force: no failure at the end.
  {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::owe_before_change(dir / "snap" / "copy", {dir / "snap"}));
    fs::remove_all(dir / "snap");
    EXPECT_TRUE(scope.end());
  }
}

// A job on another thread for a request: it takes over what the request owes before a change,
// owes into a scope of its own and hands its list back; the request's end forces it. A list
// nobody claims is forced when it is dropped.
TEST(OwedForces, AJobOnAnotherThreadHandsItsForcesToTheRequest) {
  test_files::TempDir dir;
  test_files::write(dir / "copy", "old");
  test_files::StepLog log;
  platform::HandedForces back;
  {
    platform::ForceScope scope;
    ASSERT_TRUE(platform::owe_before_change(dir / "copy", {}));
    platform::HandedForces first = platform::take_before_change();
    std::thread job([&] {
      platform::ForceScope own;
      first.adopt_before_change();
      ASSERT_TRUE(platform::save_file(dir / "target", "new"));
      back = own.hand_over();
    });
    job.join();
    // The copy went with the job's new file; the job's folder waits for the request's end.
    EXPECT_TRUE(log.has(FileOp::kSync, dir / "copy"));
    EXPECT_FALSE(log.has(FileOp::kSyncFolder, dir.path()));
    ASSERT_TRUE(back.claim());
    EXPECT_FALSE(log.has(FileOp::kSyncFolder, dir.path()));
    ASSERT_TRUE(scope.end());
  }
  EXPECT_TRUE(log.has(FileOp::kSyncFolder, dir.path()));

  log.clear();
  std::thread abandoned([&] {
    platform::ForceScope own;
    ASSERT_TRUE(platform::save_file(dir / "target", "newer"));
    back = own.hand_over();
  });
  abandoned.join();
  EXPECT_FALSE(log.has(FileOp::kSyncFolder, dir.path()));
  {
    platform::ForceScope request;
    back = platform::HandedForces();  // dropped unclaimed: forced now, not owed to this scope
    EXPECT_TRUE(log.has(FileOp::kSyncFolder, dir.path()));
    log.clear();
    ASSERT_TRUE(request.end());
    EXPECT_TRUE(syncs(log).empty());
  }
}

}  // namespace

}  // namespace owed_forces_test

#include "common/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "scratch"); }

  fs::path make_dir(const std::string& name) {
    fs::path p = root_ / "scratch" / name;
    fs::create_directories(p / "nested");
    std::ofstream(p / "nested" / "file.txt") << "x";
    return p;
  }
  static void set_mtime(const fs::path& p, Clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
    ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  }

  test_files::TempDir tmp_{"velt-scratch"};
  fs::path root_ = tmp_.path();
};

TEST_F(Scratch, SessionDirChecksTheId) {
  EXPECT_EQ(*scratch::session_dir(root_, "Ab-9_z"), root_ / "scratch" / "Ab-9_z");
  for (std::string bad : {"", "a.b", "..", "a/b", "a\\b", "a b", "caf\u00e9", "a\n", "x:y"}) {
    EXPECT_FALSE(scratch::session_dir(root_, bad).has_value()) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ / "scratch" / "Ab-9_z"));  // nothing created
}

TEST_F(Scratch, RemoveSessionDir) {
  fs::path d = make_dir("s1");
  fs::path other = make_dir("s2");
  scratch::remove_session_dir(root_, "s1");
  EXPECT_FALSE(fs::exists(d));
  EXPECT_TRUE(fs::exists(other));
  scratch::remove_session_dir(root_, "never-had-one");  // no-op
  scratch::remove_session_dir(root_, "../scratch");     // unusable id: nothing happens
  EXPECT_TRUE(fs::exists(root_ / "scratch"));
}

TEST_F(Scratch, SweepWithNoKnownSessionsRemovesEveryFolderButLeavesFiles) {
  make_dir("a");
  make_dir("b");
  std::ofstream(root_ / "scratch" / "plain.txt") << "keep";
  scratch::sweep(root_, {});
  EXPECT_FALSE(fs::exists(root_ / "scratch" / "a"));
  EXPECT_FALSE(fs::exists(root_ / "scratch" / "b"));
  EXPECT_TRUE(fs::exists(root_ / "scratch" / "plain.txt"));
}

TEST_F(Scratch, SweepRemovesUnknownAndStaleFolders) {
  const auto now = Clock::now();
  fs::path fresh = make_dir("fresh");
  fs::path six = make_dir("six");
  fs::path eight = make_dir("eight");
  fs::path future = make_dir("future");
  fs::path unknown = make_dir("unknown");
  fs::path exact = make_dir("exact");
  fs::path just_over = make_dir("justover");
  set_mtime(six, now - 6 * 24h);
  set_mtime(eight, now - 8 * 24h);
  set_mtime(future, now + 24h);
  set_mtime(exact, now - scratch::kStaleAfter);
  set_mtime(just_over, now - scratch::kStaleAfter - 1ms);
  scratch::sweep(root_, {"fresh", "six", "eight", "future", "exact", "justover"}, now);
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(six));
  EXPECT_FALSE(fs::exists(eight));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_FALSE(fs::exists(unknown));
  EXPECT_TRUE(fs::exists(exact));  // exactly 7 days is not stale
  EXPECT_FALSE(fs::exists(just_over));
}

TEST_F(Scratch, SweepLeavesSymlinksAndTheirTargets) {
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "precious") << "x";
  fs::create_directory_symlink(outside, root_ / "scratch" / "link");
  scratch::sweep(root_, {});
  EXPECT_TRUE(fs::is_symlink(root_ / "scratch" / "link"));
  EXPECT_TRUE(fs::exists(outside / "precious"));
}

TEST_F(Scratch, SweepComparesNonUtf8NamesLossily) {
  fs::path odd = make_dir(std::string("ab\xff"));
  scratch::sweep(root_, {"ab\uFFFD"});
  EXPECT_TRUE(fs::exists(odd));
  scratch::sweep(root_, {"ab"});
  EXPECT_FALSE(fs::exists(odd));
}

TEST_F(Scratch, SweepWithoutScratchRootIsANoOp) {
  fs::remove_all(root_ / "scratch");
  scratch::sweep(root_, {"x"});
  EXPECT_FALSE(fs::exists(root_ / "scratch"));
}

}  // namespace

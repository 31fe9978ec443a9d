#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fd.h"
#include "platform/file.h"
#include "platform/home.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class PlatformFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velt-platform-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PlatformFileTest, ReplaceFileWritesAndReplacesWithoutLeftovers) {
  const fs::path target = dir_ / "meta.json";
  for (Durability d : {Durability::kAtomic, Durability::kDurable}) {
    ASSERT_TRUE(replace_file(target, "one", d));
    EXPECT_EQ(*read_file(target), "one");
    ASSERT_TRUE(replace_file(target, std::string(100000, 'x'), d));
    EXPECT_EQ(read_file(target)->size(), 100000u);
  }
  ASSERT_TRUE(replace_file(target, "", Durability::kDurable, 0600));
  EXPECT_EQ(*read_file(target), "");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(PlatformFileTest, ReplaceFileFailsCleanlyWhenTheFolderIsMissing) {
  auto r = replace_file(dir_ / "missing" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("os error 2"), std::string::npos) << r.error().message;
  // Renaming over a folder fails after the temporary file was written: it must be removed.
  fs::create_directories(dir_ / "adir" / "inner");
  r = replace_file(dir_ / "adir", "x");
  ASSERT_FALSE(r);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(PlatformFileTest, DescriptorsAreCloseOnExecAndSyncWorks) {
  auto fd = open_fd((dir_ / "f").string(), O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(write_all(fd->get(), "data"));
  EXPECT_TRUE(sync_file(fd->get()));
  EXPECT_TRUE(sync_dir(dir_));
  auto p = make_pipe();
  ASSERT_TRUE(p);
  EXPECT_TRUE(::fcntl(p->read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p->write.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(sync_file(-1));
  auto missing = open_fd((dir_ / "nope").string(), O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + (dir_ / "nope").string() + ": No such file or directory (os error 2)");
}

TEST_F(PlatformFileTest, ReadHelpersStopAtEndOfInput) {
  auto p = make_pipe();
  ASSERT_TRUE(write_all(p->write.get(), "abcdef"));
  p->write.reset();
  char buf[16];
  auto n = read_full(p->read.get(), buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  n = read_full(p->read.get(), buf, sizeof buf);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*read_some(p->read.get(), buf, sizeof buf), 0u);
}

TEST(PlatformHome, HomeFromEnvironmentOrPasswordDatabase) {
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/velt-home", 1);
  EXPECT_EQ(*home_dir(), fs::path("/tmp/velt-home"));
  ::setenv("HOME", "relative/home", 1);  // not absolute: fall back to the password database
  auto h = home_dir();
  if (h) EXPECT_TRUE(h->is_absolute());
  ::unsetenv("HOME");
  h = home_dir();
  if (h) EXPECT_TRUE(h->is_absolute());
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace platform

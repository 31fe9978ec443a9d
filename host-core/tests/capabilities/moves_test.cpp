#include "capabilities/moves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "../common/files.h"
#include "common/file_faults.h"

namespace {

namespace fs = std::filesystem;
namespace ac = agent_capabilities;
using ac::CapabilityLevel;

class Moves : public ::testing::Test {
 protected:
  test_files::TempDir dir_;
  fs::path p(const std::string& rel) { return dir_.path() / rel; }
};

TEST_F(Moves, RenameIntoMissingFolders) {
  test_files::write(p("g/skills/a/SKILL.md"), "doc");
  ASSERT_TRUE(ac::move_capability_file(p("g/skills/a"), p("proj/.agents/skills/a")));
  EXPECT_EQ(test_files::read(p("proj/.agents/skills/a/SKILL.md")), "doc");
  EXPECT_FALSE(fs::exists(p("g/skills/a")));
}

TEST_F(Moves, ExistingDestinationRefused) {
  test_files::write(p("src.json"), "s");
  test_files::write(p("dst.json"), "d");
  fs::create_directories(p("dstdir"));
  test_files::write(p("target"), "t");
  fs::create_symlink(p("target"), p("live-link"));
  for (auto dst : {"dst.json", "dstdir", "live-link"}) {
    auto r = ac::move_capability_file(p("src.json"), p(dst));
    ASSERT_FALSE(r) << dst;
    EXPECT_EQ(r.error().message,
              "CAPABILITY_INVALID: destination already exists: " + p(dst).string());
  }
  EXPECT_EQ(test_files::read(p("src.json")), "s");
  EXPECT_EQ(test_files::read(p("dst.json")), "d");
  // A dangling link does not count as existing: rename replaces the link itself.
  fs::create_symlink(p("nowhere"), p("dangling"));
  ASSERT_TRUE(ac::move_capability_file(p("src.json"), p("dangling")));
  EXPECT_EQ(test_files::read(p("dangling")), "s");
  EXPECT_FALSE(fs::exists(p("nowhere")));
}

TEST_F(Moves, MissingSource) {
  auto r = ac::move_capability_file(p("nope.json"), p("new/parent/x.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("copy " + p("nope.json").string() + ": No such file", 0), 0u)
      << r.error().message;
  EXPECT_TRUE(fs::is_directory(p("new/parent")));
}

TEST_F(Moves, CopyFallbackAcrossVolumes) {
  // A folder: copied without links or special entries, then the source removed.
  test_files::write(p("src/SKILL.md"), "doc");
  test_files::write(p("src/nested/SKILL.md"), "nested");
  test_files::write(p("src/run.sh"), "#!/bin/sh");
  ::chmod(p("src/run.sh").c_str(), 0750);
  test_files::write(p("outside/keep.txt"), "keep");
  fs::create_symlink(p("outside/keep.txt"), p("src/link.txt"));
  fs::create_directory_symlink(p("outside"), p("src/linkdir"));
  ASSERT_EQ(::mkfifo(p("src/fifo").c_str(), 0600), 0);
  {
    test_files::FileFaults exdev;
    exdev.fail(platform::FileOp::kRename, EXDEV, p("src").string());
    ASSERT_TRUE(ac::move_capability_file(p("src"), p("dst/skill")));
  }
  EXPECT_FALSE(fs::exists(p("src")));
  EXPECT_EQ(test_files::read(p("dst/skill/SKILL.md")), "doc");
  EXPECT_EQ(test_files::read(p("dst/skill/nested/SKILL.md")), "nested");
  struct stat st;
  ASSERT_EQ(::stat(p("dst/skill/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  for (auto skipped : {"link.txt", "linkdir", "fifo"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("dst/skill") / skipped))) << skipped;
  // Deleting the source removed its links, not what they point to.
  EXPECT_EQ(test_files::read(p("outside/keep.txt")), "keep");

  // A single file.
  test_files::write(p("server.json"), "{}");
  {
    test_files::FileFaults exdev;
    exdev.fail(platform::FileOp::kRename, EXDEV, p("server.json").string());
    ASSERT_TRUE(ac::move_capability_file(p("server.json"), p("servers/server.json")));
  }
  EXPECT_FALSE(fs::exists(p("server.json")));
  EXPECT_EQ(test_files::read(p("servers/server.json")), "{}");
}

TEST_F(Moves, CopyFallbackOfALinkedFolderKeepsItsTarget) {
  test_files::write(p("real/SKILL.md"), "doc");
  fs::create_directory_symlink(p("real"), p("linked"));
  test_files::FileFaults exdev;
  exdev.fail(platform::FileOp::kRename, EXDEV, p("linked").string());
  ASSERT_TRUE(ac::move_capability_file(p("linked"), p("dst")));
  EXPECT_EQ(test_files::read(p("dst/SKILL.md")), "doc");
  EXPECT_FALSE(fs::exists(fs::symlink_status(p("linked"))));
  EXPECT_EQ(test_files::read(p("real/SKILL.md")), "doc");
}

TEST_F(Moves, CopyTreeSkipsTopLevelSkillDocumentOnRequest) {
  test_files::write(p("s/skill.MD"), "top");
  test_files::write(p("s/sub/SKILL.md"), "nested");
  test_files::write(p("s/ref.md"), "ref");
  ASSERT_TRUE(ac::copy_directory_tree(p("s"), p("with"), false));
  ASSERT_TRUE(ac::copy_directory_tree(p("s"), p("without"), true));
  EXPECT_TRUE(fs::exists(p("with/skill.MD")));
  EXPECT_FALSE(fs::exists(p("without/skill.MD")));
  EXPECT_EQ(test_files::read(p("without/sub/SKILL.md")), "nested");
  EXPECT_EQ(test_files::read(p("without/ref.md")), "ref");

  auto r = ac::copy_directory_tree(p("missing"), p("out"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + p("missing").string());
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_EQ(r.error().causes[0].rfind("No such file or directory", 0), 0u);
}

TEST_F(Moves, EnableStateFollowsTheMove) {
  auto s = ac::CapabilityState::load(dir_.path(), "skills");
  const auto proj = std::string_view("/proj");
  // A disabled project skill moved to the global level stays disabled under its new identity.
  ASSERT_TRUE(s.set_enabled("skills", CapabilityLevel::kProject, "a", proj, false));
  ASSERT_TRUE(ac::set_moved_capability_state(s, "skills", CapabilityLevel::kProject, "a", proj,
                                             CapabilityLevel::kGlobal, proj, "a-2", false));
  EXPECT_EQ(s.values().size(), 1u);
  EXPECT_EQ(s.get("skills", CapabilityLevel::kGlobal, "a-2", std::nullopt), false);
  // A global capability with overrides moved into a project, enabled: nothing stays.
  ASSERT_TRUE(
      s.set_enabled("skills", CapabilityLevel::kGlobal, "a-2", std::string_view("/x"), true));
  ASSERT_TRUE(ac::set_moved_capability_state(s, "skills", CapabilityLevel::kGlobal, "a-2",
                                             std::nullopt, CapabilityLevel::kProject, proj, "a",
                                             true));
  EXPECT_TRUE(s.values().empty());
  EXPECT_EQ(ac::CapabilityState::load(dir_.path(), "skills").values(), s.values());
}

}  // namespace

// Resource packages of folder skills, collected and written on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "skills_fixture.h"

namespace skills_test {
namespace {

using user_skills::PackageEntry;

class SkillPackages : public SkillsTest {
 protected:
  void SetUp() override {
    put_global("tool/SKILL.md", doc("Tool"));
    put_global("single.md", doc("Single"));
  }
  Result<std::vector<PackageEntry>> collect(const std::string& id = "tool") {
    return reg_.package_files(id, Level::kGlobal, std::nullopt);
  }
  Status write(std::vector<PackageEntry> package, const std::string& id = "tool") {
    return reg_.write_package_files(id, Level::kGlobal, std::nullopt, package);
  }
  fs::path tool() const { return global_dir() / "tool"; }
};

TEST_F(SkillPackages, CollectSortedWithoutDocuments) {
  put_global("tool/scripts/run.sh", "#!/bin/sh\n");
  put_global("tool/notes.txt", "notes");
  put_global("tool/docs/SKILL.md", "nested document");
  put_global("tool/docs/skill.MD", "any case");
  auto p = collect();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, (std::vector<PackageEntry>{{"notes.txt", "notes"},
                                           {"scripts/run.sh", "#!/bin/sh\n"}}));
  for (const char* id : {"single", "unknown"}) {
    auto none = collect(id);
    ASSERT_TRUE(none) << id;
    EXPECT_TRUE(none->empty()) << id;
  }
}

TEST_F(SkillPackages, CollectRefusals) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& tool)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"a link inside",
       [](const fs::path& tool) { fs::create_symlink("/etc/hostname", tool / "link"); },
       "SKILL_INVALID: skill packages cannot contain symbolic links"},
      {"a pipe inside", [](const fs::path& tool) { ::mkfifo((tool / "fifo").c_str(), 0600); },
       "SKILL_INVALID: skill package contains a non-file entry"},
      {"a resource one byte over 2 MiB",
       [](const fs::path& tool) { test_files::write(tool / "big", std::string(2097153, 'b')); },
       "SKILL_LIMIT_EXCEEDED: skill package resource is too large"},
      {"257 files",
       [](const fs::path& tool) {
         for (int i = 0; i < 257; ++i) test_files::write(tool / ("f" + std::to_string(i)), "x");
       },
       "SKILL_LIMIT_EXCEEDED: skill package contains too many files"},
      {"over 16 MiB in all",
       [](const fs::path& tool) {
         for (int i = 0; i < 9; ++i)
           test_files::write(tool / ("m" + std::to_string(i)), std::string(2097152, 'm'));
       },
       "SKILL_LIMIT_EXCEEDED: skill package is too large"},
      {"a back-slash in a name",
       [](const fs::path& tool) { test_files::write(tool / "a\\b", "x"); },
       "SKILL_INVALID: package path contains an unsafe name"},
      {"a name that is not UTF-8",
       [](const fs::path& tool) { test_files::write(tool / "caf\xe9", "x"); },
       "SKILL_INVALID: package path is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tool());
    put_global("tool/SKILL.md", doc("Tool"));
    c.setup(tool());
    auto p = collect();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, c.error);
  }
}

TEST_F(SkillPackages, CollectAtTheLimits) {
  test_files::write(tool() / "exact", std::string(2097152, 'e'));
  for (int i = 1; i < 256; ++i) test_files::write(tool() / ("f" + std::to_string(i)), "x");
  auto p = collect();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->size(), 256u);
}

TEST_F(SkillPackages, LinkedFolderHasNoPackage) {
  test_files::write(tmp("elsewhere/SKILL.md"), doc("Linked"));
  fs::create_symlink(tmp("elsewhere"), global_dir() / "linked");
  auto p = collect("linked");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "SKILL_INVALID: skill package root must be a real directory");
  auto w = write({{"a.txt", "a"}}, "linked");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "SKILL_INVALID: skill package root must be a real directory");
  EXPECT_FALSE(fs::exists(tmp("elsewhere/a.txt")));
}

TEST_F(SkillPackages, WriteNewFilesAndRoundTrip) {
  ASSERT_TRUE(write({{"scripts/run.sh", "#!/bin/sh\n"}, {"notes.txt", "n"}}));
  EXPECT_EQ(test_files::read(tool() / "scripts/run.sh"), "#!/bin/sh\n");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tool() / "scripts"), fs::directory_iterator()), 1);
  auto back = collect();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<PackageEntry>{{"notes.txt", "n"}, {"scripts/run.sh", "#!/bin/sh\n"}}));

  // The same bytes again change nothing; other bytes are a conflict that keeps the local file.
  ASSERT_TRUE(write({{"notes.txt", "n"}}));
  auto conflict = write({{"notes.txt", "remote"}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message,
            "CONFIG_SYNC_CONFLICT: skill package resource was edited locally");
  EXPECT_EQ(test_files::read(tool() / "notes.txt"), "n");
}

TEST_F(SkillPackages, WriteRefusals) {
  fs::create_directories(tmp("outside"));
  fs::create_symlink(tmp("outside"), tool() / "via");
  fs::create_directories(tool() / "adir");
  struct Case {
    std::vector<PackageEntry> package;
    std::string error;
  };
  const Case cases[] = {
      {{{"../x", "x"}}, "SKILL_INVALID: package path contains traversal"},
      {{{"a//b", "x"}}, "SKILL_INVALID: package path contains traversal"},
      {{{"./x", "x"}}, "SKILL_INVALID: package path contains traversal"},
      {{{"a/", "x"}}, "SKILL_INVALID: package path contains traversal"},
      {{{"/x", "x"}}, "SKILL_INVALID: package path is unsafe"},
      {{{"a\\b", "x"}}, "SKILL_INVALID: package path is unsafe"},
      {{{"", "x"}}, "SKILL_INVALID: package path is unsafe"},
      {{{"skill.md", "x"}}, "SKILL_INVALID: package path targets the skill document"},
      {{{"sub/SKILL.MD", "x"}}, "SKILL_INVALID: package path targets the skill document"},
      {{{"via/x.txt", "x"}}, "SKILL_INVALID: skill package path cannot traverse a symbolic link"},
      {{{"adir", "x"}}, "SKILL_INVALID: skill package destination is unsafe"},
      {{{"big", std::string(2097153, 'b')}},
       "SKILL_LIMIT_EXCEEDED: skill package resource is too large"},
      {std::vector<PackageEntry>(257, PackageEntry{"x", ""}),
       "SKILL_LIMIT_EXCEEDED: skill package contains too many files"},
      {std::vector<PackageEntry>(9, PackageEntry{"x", std::string(2097152, 'm')}),
       "SKILL_LIMIT_EXCEEDED: skill package is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error + " " + (c.package.empty() ? "" : c.package[0].path));
    auto w = write(c.package);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, c.error);
  }
  EXPECT_TRUE(fs::is_empty(tmp("outside")));
  EXPECT_FALSE(fs::exists(global_dir() / "x"));

  auto dup = write({{"a/b.txt", "1"}, {"a/b.txt", "1"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "SKILL_INVALID: skill package contains duplicate paths");
  EXPECT_EQ(test_files::read(tool() / "a/b.txt"), "1");  // the first stays written

  auto single = write({{"a.txt", "a"}}, "single");
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message,
            "SKILL_INVALID: package resources require a directory-shaped skill");
  auto unknown = write({{"a.txt", "a"}}, "unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "SKILL_INVALID: skill package target was not found");
  EXPECT_TRUE(write({}, "unknown"));
}

}  // namespace
}  // namespace skills_test

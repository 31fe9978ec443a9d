#include "capabilities/directories.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "../common/files.h"
#include "common/file_faults.h"

namespace {

namespace fs = std::filesystem;
using agent_capabilities::capability_dir;
using agent_capabilities::CapabilityLevel;

// Sets (or unsets) an environment variable for the scope of one test.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CapabilityDir, Global) {
  test_files::TempDir home;
  EnvVar h("HOME", home.path().string());
  struct Case {
    std::optional<std::string> env;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"  /srv/agents \t", "/srv/agents/skills"},
      {"/srv/agents", "/srv/agents/skills"},
      {"   ", home.path() / ".agents" / "skills"},
      {"", home.path() / ".agents" / "skills"},
      {"\xff/x", home.path() / ".agents" / "skills"},
      {std::nullopt, home.path() / ".agents" / "skills"},
  };
  for (const auto& c : cases) {
    EnvVar e("QUOR_AGENT_AGENTS_DIR", c.env);
    EXPECT_EQ(capability_dir(CapabilityLevel::kGlobal, std::nullopt, "skills").value(), c.want)
        << c.env.value_or("(unset)");
  }
}

TEST(CapabilityDir, Project) {
  EXPECT_EQ(
      capability_dir(CapabilityLevel::kProject, std::string_view("  /w/repo/ "), "servers").value(),
      fs::path("/w/repo/") / ".agents" / "servers");
  const std::string with_nul("/w/re\0po", 8);
  for (std::optional<std::string_view> bad :
       {std::optional<std::string_view>(), std::optional<std::string_view>(" \t"),
        std::optional<std::string_view>(""), std::optional<std::string_view>(with_nul)}) {
    auto r = capability_dir(CapabilityLevel::kProject, bad, "skills");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "CAPABILITY_INVALID: projectPath is required");
  }
  // The global level ignores a project path.
  EnvVar e("QUOR_AGENT_AGENTS_DIR", "/g");
  EXPECT_EQ(capability_dir(CapabilityLevel::kGlobal, std::string_view("/p"), "subagents").value(),
            fs::path("/g/subagents"));
}

TEST(SortedFiles, Listing) {
  test_files::TempDir dir;
  for (auto name : {"b.md", "README.MD", "a.Md", "notes.txt", ".md", "noext"})
    test_files::write(dir / name, "x");
  fs::create_directories(dir / "folder.md");
  fs::create_symlink(dir / "b.md", dir / "link.md");
  fs::create_symlink(dir / "missing.md", dir / "broken.md");
  auto listing = agent_capabilities::sorted_files(dir.path(), "md");
  EXPECT_TRUE(listing.listed);
  std::vector<std::string> names;
  for (const auto& p : listing.files) names.push_back(p.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"README.MD", "a.Md", "b.md", "link.md"}));

  auto missing = agent_capabilities::sorted_files(dir / "nope", "md");
  EXPECT_TRUE(missing.listed);
  EXPECT_TRUE(missing.files.empty());

  test_files::FileFaults fault;
  fault.fail(platform::FileOp::kListDir, EACCES, dir.path().string());
  auto unreadable = agent_capabilities::sorted_files(dir.path(), "md");
  EXPECT_FALSE(unreadable.listed);
  EXPECT_TRUE(unreadable.files.empty());
}

TEST(HasExtension, LastDotAnyCase) {
  struct Case {
    const char* name;
    const char* extension;
    bool want;
  } cases[] = {
      {"a.md", "md", true},        {"A.MD", "md", true},     {"x.y.Json", "json", true},
      {"a.md.txt", "md", false},   {"a.mdx", "md", false},   {".md", "md", false},
      {"md", "md", false},         {"a.", "md", false},      {"..md", "md", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_capabilities::has_extension(c.name, c.extension), c.want) << c.name;
  }
}

TEST(FileTimestamp, Forms) {
  test_files::TempDir dir;
  const fs::path f = dir / "f.md";
  test_files::write(f, "x");
  struct Case {
    long sec, nsec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1700000000, 0, "2023-11-14T22:13:20+00:00"},
      {1700000000, 123000000, "2023-11-14T22:13:20.123+00:00"},
      {1700000000, 123456000, "2023-11-14T22:13:20.123456+00:00"},
      {1700000000, 123456789, "2023-11-14T22:13:20.123456789+00:00"},
  };
  for (const auto& c : cases) {
    struct timespec ts[2] = {{c.sec, c.nsec}, {c.sec, c.nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), ts, 0), 0);
    EXPECT_EQ(agent_capabilities::file_timestamp(f), c.want);
  }
  EXPECT_EQ(agent_capabilities::file_timestamp(dir / "missing"), "1970-01-01T00:00:00+00:00");
}

}  // namespace

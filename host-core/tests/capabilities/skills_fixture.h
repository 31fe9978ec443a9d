// A skill registry on real capability folders: $QUOR_AGENT_AGENTS_DIR and a project in one
// temporary folder, the enable state under a data root beside them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../common/files.h"
#include "capabilities/enable_state.h"
#include "capabilities/skills/registry.h"

namespace skills_test {

namespace fs = std::filesystem;
using user_skills::UserSkillInput;
using user_skills::UserSkillRecord;
using user_skills::UserSkillRegistry;
using Level = agent_capabilities::CapabilityLevel;

class SkillsTest : public ::testing::Test {
 protected:
  SkillsTest() {
    if (const char* old = ::getenv("QUOR_AGENT_AGENTS_DIR")) old_env_ = old;
    ::setenv("QUOR_AGENT_AGENTS_DIR", (dir_.path() / "global").c_str(), 1);
  }
  ~SkillsTest() override {
    if (old_env_)
      ::setenv("QUOR_AGENT_AGENTS_DIR", old_env_->c_str(), 1);
    else
      ::unsetenv("QUOR_AGENT_AGENTS_DIR");
  }

  fs::path global_dir() const { return dir_.path() / "global" / "skills"; }
  std::string project() const { return (dir_.path() / "proj").string(); }
  fs::path project_dir() const { return dir_.path() / "proj" / ".agents" / "skills"; }
  fs::path data_root() const { return dir_.path() / "data"; }
  fs::path tmp(const std::string& rel) const { return dir_.path() / rel; }

  void put_global(const std::string& rel, const std::string& text) {
    test_files::write(global_dir() / rel, text);
  }
  void put_project(const std::string& rel, const std::string& text) {
    test_files::write(project_dir() / rel, text);
  }

  // A fresh registry reading the enable-state file from disk, as after a restart.
  UserSkillRegistry reopened() const {
    return UserSkillRegistry(agent_capabilities::CapabilityState::load(data_root(), "skills"));
  }

  std::vector<UserSkillRecord> list(Level level, std::optional<std::string> project = {}) {
    auto r = reg_.list(level, project);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<UserSkillRecord>{};
  }
  static std::vector<std::string> ids(const std::vector<UserSkillRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
  }
  static std::vector<std::string> names(const std::vector<UserSkillRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.name);
    return out;
  }
  static UserSkillInput input(std::optional<std::string> name) {
    UserSkillInput in;
    in.name = std::move(name);
    return in;
  }
  static std::string doc(const std::string& name, const std::string& body = "Body.") {
    return "---\nname: " + name + "\n---\n\n" + body + "\n";
  }

  test_files::TempDir dir_{"velt-skills"};
  std::optional<std::string> old_env_;
  UserSkillRegistry reg_{agent_capabilities::CapabilityState::load(dir_.path() / "data", "skills")};
};

}  // namespace skills_test

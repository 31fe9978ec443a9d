// A real application state for the capture and apply tests: a temporary data root with its
// database and secret store, a home folder (global instructions) and a global capability
// folder, both pointed at by the environment for the test's length, and project folders on
// disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "config_sync/capture/capture.h"
#include "config_sync/crypto.h"
#include "db/project_groups.h"
#include "db/projects.h"
#include "app/state.h"

namespace capture_test {

namespace cd = config_sync::domains;
namespace ci = config_sync::domains::capture_impl;

// Sets an environment variable for the object's life, then restores what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline config_sync::crypto::Key test_key() {
  config_sync::crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(7 + i * 11);
  return k;
}

// One device: data root, home and global capability folder under one temporary folder.
class Device {
 public:
  explicit Device(const std::filesystem::path& base) : base_(base) {
    std::filesystem::create_directories(base_ / "data");
    std::filesystem::create_directories(base_ / "home");
    std::filesystem::create_directories(base_ / "work");
  }

  // Opens the state; the caller has pointed the environment at this device first.
  void open() {
    auto opened = state::AppState::open(base_ / "data");
    ASSERT_TRUE(opened) << opened.error().message;
    st_.emplace(std::move(*opened));
  }

  state::AppState& st() { return *st_; }
  const std::filesystem::path& base() const { return base_; }
  std::filesystem::path home() const { return base_ / "home"; }
  std::filesystem::path agents() const { return base_ / "agents"; }
  std::filesystem::path global_instructions() const {
    return home() / ".tarn" / "agent" / "AGENTS.md";
  }

  // A folder below work/, created, as its canonical path text.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(base_ / "work" / name);
    return std::filesystem::canonical(base_ / "work" / name).string();
  }

  // A registered project at work/<name>.
  std::string project(const std::string& name) {
    std::string path = folder(name);
    auto id = db::repositories::ensure_project(st_->db, path, false);
    EXPECT_TRUE(id) << id.error().message;
    return path;
  }

  db::model::ProjectGroupRecord group(const std::string& name,
                                      const std::vector<std::string>& folders) {
    auto g = db::project_groups::create_project_group(st_->db, name, folders);
    EXPECT_TRUE(g) << g.error().message;
    return g ? *g : db::model::ProjectGroupRecord{};
  }

  Result<cd::LocalSnapshot> capture(const cd::CategorySelection& selection = {},
                                    bool include_secrets = false,
                                    const ci::PluginIntents& intents = {},
                                    const cd::ProjectIdentityOverrides& overrides = {}) {
    return ci::capture(*st_, test_key(), selection, include_secrets, intents, overrides);
  }

 private:
  std::filesystem::path base_;
  std::optional<state::AppState> st_;
};

// One device with the environment pointed at it.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { dev_.open(); }

  state::AppState& st() { return dev_.st(); }

  test_files::TempDir dir_{"velt-config-capture"};
  Device dev_{dir_.path()};
  ScopedEnv home_{"HOME", dev_.home().string()};
  ScopedEnv agents_{"QUOR_AGENT_AGENTS_DIR", dev_.agents().string()};
};

inline const cd::PortableEntity* find(const cd::LocalSnapshot& s, std::string_view domain,
                                      std::string_view id) {
  for (const auto& e : s.manifest.entities)
    if (e.domain == domain && e.entity_id == id) return &e;
  return nullptr;
}

inline std::vector<const cd::PortableEntity*> of_domain(const cd::LocalSnapshot& s,
                                                        std::string_view domain) {
  std::vector<const cd::PortableEntity*> out;
  for (const auto& e : s.manifest.entities)
    if (e.domain == domain) out.push_back(&e);
  return out;
}

}  // namespace capture_test

// An MCP server registry on real capability folders: $QUOR_AGENT_AGENTS_DIR and a project in one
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
#include "capabilities/mcp/registry.h"

namespace mcp_test {

namespace fs = std::filesystem;
using Level = agent_capabilities::CapabilityLevel;
using mcp_servers::McpConfig;
using mcp_servers::McpServerInput;
using mcp_servers::McpServerRecord;
using mcp_servers::McpServerRegistry;

class McpTest : public ::testing::Test {
 protected:
  McpTest() {
    if (const char* old = ::getenv("QUOR_AGENT_AGENTS_DIR")) old_env_ = old;
    ::setenv("QUOR_AGENT_AGENTS_DIR", (dir_.path() / "global").c_str(), 1);
  }
  ~McpTest() override {
    if (old_env_)
      ::setenv("QUOR_AGENT_AGENTS_DIR", old_env_->c_str(), 1);
    else
      ::unsetenv("QUOR_AGENT_AGENTS_DIR");
  }

  fs::path global_dir() const { return dir_.path() / "global" / "servers"; }
  std::string project() const { return (dir_.path() / "proj").string(); }
  fs::path project_dir() const { return dir_.path() / "proj" / ".agents" / "servers"; }
  fs::path data_root() const { return dir_.path() / "data"; }

  void put_global(const std::string& name, const std::string& text) {
    test_files::write(global_dir() / name, text);
  }
  void put_project(const std::string& name, const std::string& text) {
    test_files::write(project_dir() / name, text);
  }
  // A minimal definition file as a person might write it.
  static std::string def(const std::string& id, const std::string& label,
                         const std::string& extra = R"("transport": "stdio", "command": "run")") {
    return R"({"id": ")" + id + R"(", "label": ")" + label + R"(", )" + extra + "}";
  }

  // A fresh registry reading the enable-state file from disk, as after a restart.
  McpServerRegistry reopened() const {
    return McpServerRegistry(agent_capabilities::CapabilityState::load(data_root(), "mcp"));
  }

  std::vector<McpServerRecord> list(Level level, std::optional<std::string> project = {}) {
    auto r = reg_.list(level, project);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : std::vector<McpServerRecord>{};
  }
  static std::vector<std::string> ids(const std::vector<McpServerRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id());
    return out;
  }
  static std::vector<std::string> labels(const std::vector<McpServerRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.label());
    return out;
  }

  static McpServerInput stdio(std::string id, std::string command = "node") {
    McpServerInput in;
    in.id = std::move(id);
    in.transport = "stdio";
    in.command = std::move(command);
    return in;
  }
  static McpServerInput http(std::string id, std::string url = "https://mcp.example.test/") {
    McpServerInput in;
    in.id = std::move(id);
    in.transport = "http";
    in.url = std::move(url);
    return in;
  }
  McpServerRecord upsert_ok(const McpServerInput& in) {
    auto r = reg_.upsert(in);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : McpServerRecord{};
  }

  test_files::TempDir dir_{"velt-mcp"};
  std::optional<std::string> old_env_;
  McpServerRegistry reg_{agent_capabilities::CapabilityState::load(dir_.path() / "data", "mcp")};
};

}  // namespace mcp_test

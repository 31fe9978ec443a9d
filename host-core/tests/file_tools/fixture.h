// A workspace, a scratch folder and a hashline store for the file tool tests, all under one
// temporary folder removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/files.h"
#include "tools/edit_tool.h"
#include "tools/hashline/store.h"
#include "tools/read_tool.h"
#include "tools/tool_error.h"
#include "tools/write_tool.h"

namespace file_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tools::ToolResult;

class Workspace {
 public:
  Workspace() {
    base_ = fs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    scratch_ = base_ / "scratch" / "s1";
    outside_ = base_ / "outside";
    fs::create_directories(ws_);
    fs::create_directories(scratch_);
    fs::create_directories(outside_);
    store_ = tools::hashline::store::HashlineStore::create();
    ctx_ = tools::hashline::store::HashlineContext{"s1", store_};
  }

  const fs::path& root() const { return ws_; }
  const fs::path& scratch() const { return scratch_; }
  const fs::path& outside() const { return outside_; }
  fs::path operator/(const std::string& rel) const { return ws_ / rel; }
  tools::hashline::store::HashlineStore& store() { return *store_; }
  const std::optional<tools::hashline::store::HashlineContext>& ctx() const { return ctx_; }

  void put(const std::string& rel, const std::string& bytes) const {
    test_files::write(ws_ / rel, bytes);
  }
  std::string get(const std::string& rel) const { return test_files::read(ws_ / rel); }

  ToolResult<json> read(const json& args, bool external = false) {
    return tools::tool_read(ws_, scratch_, args, external, ctx_);
  }
  ToolResult<json> write(const json& args, bool external = false) {
    return tools::tool_write(ws_, scratch_, args, external, ctx_);
  }
  ToolResult<json> edit(const json& args, bool external = false) {
    return tools::tool_edit(ws_, scratch_, args, external, ctx_);
  }

 private:
  test_files::TempDir tmp_{"velt-file-tools"};
  fs::path base_, ws_, scratch_, outside_;
  std::shared_ptr<tools::hashline::store::HashlineStore> store_;
  std::optional<tools::hashline::store::HashlineContext> ctx_;
};

// "CODE: message" of a failed call, or "ok".
inline std::string outcome(const ToolResult<json>& r) {
  if (r) return "ok";
  return r.error().code + ": " + r.error().message;
}

}  // namespace file_tools_test

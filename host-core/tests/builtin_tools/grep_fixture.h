// A workspace for the Grep tests: files with fixed modification times under a temporary folder,
// an isolated home and data root (so no user ignore file counts), a hashline store, and the
// two searchers run side by side.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/env.h"
#include "common/files.h"
#include "search/search_fixture.h"
#include "tools/glob/glob_tool.h"
#include "tools/grep/grep_rg.h"
#include "tools/grep/grep_tool.h"
#include "tools/hashline/store.h"

namespace grep_test {

namespace fs = std::filesystem;
using nlohmann::json;
using test_env::EnvGuard;

enum class Searcher { kInProcess, kRg };

inline const char* searcher_name(Searcher s) { return s == Searcher::kRg ? "rg" : "inprocess"; }

// The system search program the tests run: the one on PATH.
inline std::string rg_program() {
  auto found = platform::find_program("rg", ::getenv("PATH") ? ::getenv("PATH") : "");
  return found.value_or("");
}

class GrepWorkspace {
 public:
  GrepWorkspace() {
    base_ = fs::canonical(tmp_.path());
    ws_ = base_ / "ws";
    scratch_ = base_ / "scratch";
    fs::create_directories(ws_);
    fs::create_directories(scratch_);
    fs::create_directories(base_ / "data");
    store_ = tools::hashline::store::HashlineStore::create();
    ctx_ = tools::hashline::store::HashlineContext{"s1", store_};
  }

  const fs::path& root() const { return ws_; }
  const fs::path& base() const { return base_; }
  const fs::path& scratch() const { return scratch_; }
  tools::hashline::store::HashlineStore& store() { return *store_; }

  // Writes a file whose modification time is `mtime` seconds after the epoch (later is newer).
  void put(const std::string& rel, const std::string& bytes, long mtime = 1'000'000) const {
    test_files::write(ws_ / rel, bytes);
    set_mtime(rel, mtime);
  }
  void set_mtime(const std::string& rel, long mtime) const {
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (ws_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

  // The Grep tool with the given searcher forced through the environment.
  tools::ToolResult<json> grep(const json& args, Searcher s) {
    std::optional<EnvGuard> disable, program;
    if (s == Searcher::kInProcess) {
      disable.emplace("QUOR_AGENT_DISABLE_RG", "");
    } else {
      disable.emplace("QUOR_AGENT_DISABLE_RG", nullptr);
      program.emplace("QUOR_AGENT_RG", rg_program());
    }
    return tools::tool_grep(ws_, scratch_, args, false, ctx_);
  }

  // The request the tool would build for `args` (no failure expected).
  tools::GrepRequest request(const json& args) const {
    tools::GrepRequest r;
    auto root = tools::search_root(ws_, scratch_, args, false, true);
    EXPECT_TRUE(root.has_value());
    r.pattern = args.value("pattern", "");
    r.search_root = root->path;
    r.workspace_root = ws_;
    r.base = tools::search_base(*root, ws_);
    std::string mode = args.value("outputMode", "content");
    r.mode = mode == "count" ? tools::OutputMode::kCount
             : mode == "filesWithMatches" ? tools::OutputMode::kFilesWithMatches
                                          : tools::OutputMode::kContent;
    r.head_limit = args.value("headLimit", size_t{200});
    r.root_kind = root->root;
    r.explicit_mode = root->explicit_mode;
    r.case_insensitive = args.value("caseInsensitive", false);
    if (args.contains("include")) r.include = args["include"].get<std::string>();
    return r;
  }

 private:
  test_files::TempDir tmp_{"velt-grep"};
  fs::path base_, ws_, scratch_;
  search_fixture::IsolatedHome home_{fs::canonical(tmp_.path()) / "home"};
  EnvGuard data_{"QUOR_AGENT_DATA_DIR", (fs::canonical(tmp_.path()) / "data").c_str()};
  std::shared_ptr<tools::hashline::store::HashlineStore> store_;
  std::optional<tools::hashline::store::HashlineContext> ctx_;
};

// The result without `tags` (the searchers' shared part).
inline json without_tags(json r) {
  r.erase("tags");
  return r;
}

inline std::string outcome(const tools::ToolResult<json>& r) {
  if (r) return "ok";
  return r.error().code + ": " + r.error().message;
}

}  // namespace grep_test

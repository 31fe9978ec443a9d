// How a resolved tool path is shown to the agent in tool results.
//
// A path in the workspace is shown relative to the workspace root (its canonical form first, then
// the form the caller passed), so the agent sees "src/a.ts" rather than a long absolute path;
// paths in the scratch folder or outside the workspace are shown absolute. Bytes that are not
// valid UTF-8 are replaced by U+FFFD.
//
// Thread safety: plain values and file-system reads; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/workspace.h"

namespace tools {

// The display text of `path` for its root kind.
std::string display_tool_path(workspace::ToolPathRoot root,
                              const std::filesystem::path& workspace_root,
                              const std::filesystem::path& path);

// The same, for many paths under one root: the workspace root is canonicalised once.
class ToolPathDisplay {
 public:
  ToolPathDisplay(workspace::ToolPathRoot root, std::filesystem::path workspace_root);
  std::string show(const std::filesystem::path& path) const;

 private:
  workspace::ToolPathRoot root_;
  std::filesystem::path workspace_root_;
  std::optional<std::filesystem::path> canonical_root_;
};

}  // namespace tools

// The current workspace of the application state: the project folder tools work in.
//
// Thread safety: none of its own; reached under the application-state lock.
#pragma once

#include <filesystem>
#include <optional>

namespace workspace {

class WorkspaceState {
 public:
  // Unset until the desktop opens a workspace.
  const std::optional<std::filesystem::path>& get() const { return root_; }
  bool is_open() const { return root_.has_value(); }
  void set(std::filesystem::path root) { root_ = std::move(root); }
  void clear() { root_.reset(); }

 private:
  std::optional<std::filesystem::path> root_;
};

}  // namespace workspace

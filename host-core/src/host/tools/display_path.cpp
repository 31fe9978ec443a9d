#include "tools/display_path.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "text/utf8.h"

namespace tools {
namespace {

std::vector<std::string_view> names(std::string_view p) {
  std::vector<std::string_view> out;
  while (!p.empty()) {
    size_t end = p.find('/');
    if (end != 0) out.push_back(p.substr(0, end));
    if (end == std::string_view::npos) break;
    p.remove_prefix(end + 1);
  }
  return out;
}

// `path` without the leading components of `root` (compared component by component, exact
// bytes), or none when `root` is not a prefix. The root itself gives the empty text.
std::optional<std::string> strip_prefix(const std::filesystem::path& root,
                                        const std::filesystem::path& path) {
  if (root.is_absolute() != path.is_absolute()) return std::nullopt;
  const auto r = names(root.native());
  const auto p = names(path.native());
  if (p.size() < r.size()) return std::nullopt;
  for (size_t i = 0; i < r.size(); ++i) {
    if (r[i] != p[i]) return std::nullopt;
  }
  std::string rest;
  for (size_t i = r.size(); i < p.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(p[i]);
  }
  return rest;
}

}  // namespace

ToolPathDisplay::ToolPathDisplay(workspace::ToolPathRoot root,
                                 std::filesystem::path workspace_root)
    : root_(root), workspace_root_(std::move(workspace_root)) {
  if (root_ != workspace::ToolPathRoot::kWorkspace) return;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(workspace_root_, ec);
  if (!ec) canonical_root_ = std::move(canonical);
}

std::string ToolPathDisplay::show(const std::filesystem::path& path) const {
  if (root_ == workspace::ToolPathRoot::kWorkspace) {
    std::optional<std::string> rel;
    if (canonical_root_) rel = strip_prefix(*canonical_root_, path);
    if (!rel) rel = strip_prefix(workspace_root_, path);
    if (rel) return text::to_utf8_lossy(*rel);
  }
  return text::to_utf8_lossy(path.native());
}

std::string display_tool_path(workspace::ToolPathRoot root,
                              const std::filesystem::path& workspace_root,
                              const std::filesystem::path& path) {
  return ToolPathDisplay(root, workspace_root).show(path);
}

}  // namespace tools

#include "plugins/install/safe_join.h"

#include <algorithm>
#include <string>
#include <vector>

namespace plugins::install {

namespace {

// The parts of a path, without the empty part a trailing '/' leaves and without "." parts, so
// "/a/b/" and "/a/./b" compare equal to "/a/b".
std::vector<std::filesystem::path> parts_of(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool begins_with_root(const std::filesystem::path& path, const std::filesystem::path& root) {
  const auto p = parts_of(path);
  const auto r = parts_of(root);
  return p.size() >= r.size() && std::equal(r.begin(), r.end(), p.begin());
}

Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view name) {
  std::string normalized(name);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  if (normalized.starts_with('/') || normalized.find(':') != std::string::npos) {
    return fail("PLUGIN_INVALID", "absolute paths are not allowed");
  }

  std::filesystem::path joined = root;
  size_t at = 0;
  while (at <= normalized.size()) {
    size_t end = normalized.find('/', at);
    if (end == std::string::npos) end = normalized.size();
    const std::string_view part = std::string_view(normalized).substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("PLUGIN_INVALID", "path traversal is not allowed");
    if (part.find('\0') != std::string_view::npos) {
      return fail("PLUGIN_INVALID", "unsupported path component");
    }
    joined /= std::filesystem::path(std::string(part));
  }
  if (!begins_with_root(joined, root)) return fail("PLUGIN_INVALID", "path escaped package root");
  return joined;
}

}  // namespace plugins::install

// The themes kind of the contribution check: a style sheet per theme with its images and fonts.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "plugins/install/safe_join.h"
#include "plugins/manifest/validation.h"
#include "plugins/manifest/validation_kinds.h"
#include "text/case.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace plugins::validation {

namespace {

using detail::is_ascii_digit;
using detail::is_ascii_letter;

constexpr uint64_t kThemeAssetBudget = 4194304;

int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Every "%XY" becomes the byte 0xXY; a '%' without two hex digits, or a result that is not
// UTF-8, is refused.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool starts_with_ignore_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         text::equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

// The parts of a path split at every '/', empty ones kept.
std::vector<std::string_view> slash_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    const size_t end = path.find('/', at);
    parts.push_back(path.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

bool is_whitelisted_extension(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kExtensions = {"png",  "jpg",  "jpeg", "svg",
                                                                  "webp", "avif", "woff2"};
  const size_t dot = path.rfind('.');
  const std::string extension =
      text::to_lower_ascii(dot == std::string_view::npos ? path : path.substr(dot + 1));
  return std::ranges::find(kExtensions, extension) != kExtensions.end();
}

}  // namespace

bool is_absolute_asset_path(std::string_view path) {
  return path.starts_with('/') ||
         (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && path[2] == '/');
}

std::optional<std::string> normalize_theme_asset_path(std::string_view asset) {
  const std::string_view trimmed = text::trim(asset);
  std::string path;
  if (starts_with_ignore_case(trimmed, "file://") || starts_with_ignore_case(trimmed, "file:")) {
    const size_t prefix = starts_with_ignore_case(trimmed, "file://") ? 7 : 5;
    auto decoded = percent_decode(trimmed.substr(prefix));
    if (!decoded) return std::nullopt;
    path = std::move(*decoded);
  } else {
    path = trimmed;
  }
  // A NUL would end the name the system sees before the part that was checked.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  std::ranges::replace(path, '\\', '/');
  if (path.size() >= 4 && path[0] == '/' && is_ascii_letter(path[1]) && path[2] == ':' &&
      path[3] == '/') {
    path.erase(0, 1);
  }
  if (!is_absolute_asset_path(path)) {
    if (path.starts_with("./")) path.erase(0, 2);
    if (path.find(':') != std::string::npos) return std::nullopt;
    for (std::string_view part : slash_parts(path)) {
      if (part.empty() || part == "." || part == ".." ||
          text::equals_ignore_ascii_case(part, "node_modules")) {
        return std::nullopt;
      }
    }
  }
  for (std::string_view part : slash_parts(path)) {
    if (part == "." || part == "..") return std::nullopt;
  }
  if (!is_whitelisted_extension(path)) return std::nullopt;
  return path;
}

namespace detail {

namespace {

// One theme's assets: the accepted normalised paths and the bytes they add up to.
struct AssetBudget {
  std::vector<std::string> accepted;
  uint64_t bytes = 0;
};

// The package root through its links, resolved once per call and only when a relative asset
// needs it.
class ResolvedRoot {
 public:
  explicit ResolvedRoot(const std::filesystem::path& root) : root_(root) {}
  const std::filesystem::path* get() {
    if (!tried_) {
      tried_ = true;
      std::error_code ec;
      auto resolved = std::filesystem::canonical(root_, ec);
      if (!ec) resolved_ = std::move(resolved);
    }
    return resolved_ ? &*resolved_ : nullptr;
  }

 private:
  const std::filesystem::path& root_;
  bool tried_ = false;
  std::optional<std::filesystem::path> resolved_;
};

Status check_asset(const Context& ctx, ResolvedRoot& resolved_root, const std::string& theme,
                   const json::Value& value, AssetBudget& budget) {
  const std::string* asset = value.get_ptr<const std::string*>();
  if (!asset) return invalid("theme " + theme + " assets entries must be paths");
  const std::string named = "theme " + theme + " asset " + *asset;
  auto normalized = normalize_theme_asset_path(*asset);
  if (!normalized) {
    return invalid(named +
                   " must be a package-relative or absolute image or font path on the whitelist");
  }
  if (std::ranges::find(budget.accepted, *normalized) != budget.accepted.end()) {
    return invalid("theme " + theme + " declares asset " + *asset + " twice");
  }
  const std::string missing = "theme " + theme + " asset missing: " + *asset;

  std::filesystem::path target;
  if (is_absolute_asset_path(*normalized)) {
    // Absolute assets name files of the system (fonts, mostly) and are used where they are.
    target = *normalized;
  } else {
    auto joined = install::safe_join(ctx.root, *normalized);
    if (!joined) return std::unexpected(std::move(joined.error()));
    const std::filesystem::path* root = resolved_root.get();
    if (!root) return invalid("plugin package root cannot be resolved");
    std::error_code ec;
    target = std::filesystem::canonical(*joined, ec);
    if (ec) return invalid(missing);
    if (!install::begins_with_root(target, *root)) {
      return invalid(named + " resolves outside the plugin package");
    }
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return invalid(missing);
  budget.bytes += static_cast<uint64_t>(st.st_size);
  if (budget.bytes > kThemeAssetBudget) {
    return invalid("theme " + theme + " assets exceed 4194304 bytes");
  }
  budget.accepted.push_back(std::move(*normalized));
  return {};
}

Status check_theme(const Context& ctx, ResolvedRoot& resolved_root, const json::Value& entry,
                   std::vector<std::string>& accepted) {
  auto theme_id = entry_id(entry, "contributes.themes", "theme", accepted);
  if (!theme_id) return std::unexpected(std::move(theme_id.error()));
  const std::string& id = *theme_id;

  const std::string* label = text_member(entry, "label");
  if (!label || text::is_blank(*label)) return invalid("theme " + id + " requires a label");
  const std::string* path = text_member(entry, "path");
  if (!path) return invalid("theme " + id + " requires a path");
  if (!text::to_lower_ascii(*path).ends_with(".css")) {
    return invalid("theme " + id + " path must be a .css file");
  }
  auto exists = package_path_exists(ctx, *path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return invalid("theme css missing: " + *path);
  if (const std::string* base = text_member(entry, "base");
      base && *base != "dark" && *base != "light") {
    return invalid("theme " + id + " base " + *base + " is not supported");
  }
  const json::Value* assets = member(entry, "assets");
  if (!assets) return {};
  auto list = array_of(*assets, "contributes.themes.assets");
  if (!list) return std::unexpected(std::move(list.error()));
  AssetBudget budget;
  for (const json::Value& asset : **list) {
    if (auto s = check_asset(ctx, resolved_root, id, asset, budget); !s) return s;
  }
  return {};
}

}  // namespace

Status check_themes(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.themes");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if ((*entries)->empty()) return {};
  if (auto s = require_permission(ctx.permissions, "ui.theme", "themes"); !s) return s;
  ResolvedRoot resolved_root(ctx.root);
  std::vector<std::string> accepted;
  for (const json::Value& entry : **entries) {
    if (auto s = check_theme(ctx, resolved_root, entry, accepted); !s) return s;
  }
  return {};
}

}  // namespace detail

}  // namespace plugins::validation

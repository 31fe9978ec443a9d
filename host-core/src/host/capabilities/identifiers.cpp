#include "capabilities/identifiers.h"

#include <array>

#include "text/case.h"
#include "text/chars.h"
#include "text/sha256.h"
#include "text/utf8.h"
#include "text/whitespace.h"

namespace agent_capabilities {
namespace {

bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void trim_hyphens(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

constexpr std::array<std::string_view, 11> kGenericFolders = {
    "tmp",    "temp",    "home",     "files",     "users",    "skill",
    "skills", "desktop", "incoming", "downloads", "documents"};

}  // namespace

std::string slugify(std::string_view text, size_t max_len) {
  const std::string lowered = text::to_lower(text::trim(text));
  std::string out;
  bool prev_sep = false;
  // Bytes of non-ASCII characters are all >= 0x80, so walking bytes treats each such character
  // as separators that collapse into one hyphen, as walking characters would.
  for (unsigned char c : lowered) {
    if (ascii_alnum(c)) {
      out.push_back(static_cast<char>(c));
      prev_sep = false;
    } else {
      if (!out.empty() && !prev_sep) out.push_back('-');
      prev_sep = true;
    }
  }
  trim_hyphens(out);
  if (out.size() > max_len) {
    out.resize(max_len);
    trim_hyphens(out);
  }
  return out;
}

bool valid_capability_id(std::string_view id, size_t max_len) {
  if (id.empty() || id.size() > max_len) return false;
  const unsigned char first = id.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  for (unsigned char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string path_stem_for_id(const std::filesystem::path& path) {
  const std::string file = path.filename().string();
  if (text::equals_ignore_ascii_case(file, "SKILL.md")) {
    const std::filesystem::path parent = path.parent_path();
    const std::string folder = parent.filename().string();
    if (folder.empty() || !text::is_valid_utf8(folder)) return "";
    const std::string low = text::to_lower_ascii(folder);
    for (auto g : kGenericFolders)
      if (low == g) return "";
    return folder;
  }
  const std::string stem = path.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) return "skill";
  return stem;
}

std::string capability_id(std::string_view name, const std::filesystem::path& path,
                          size_t max_len) {
  std::string slug = slugify(name, max_len);
  if (valid_capability_id(slug, max_len)) return slug;
  slug = slugify(path_stem_for_id(path), max_len);
  if (valid_capability_id(slug, max_len) && slug != "skill") return slug;
  return "skill-" + text::sha256_hex(name).substr(0, 12);
}

std::optional<std::pair<std::string, int>> suffixed_capability_id(
    std::string_view id, const std::set<std::string>& taken, size_t max_len) {
  if (!taken.contains(text::to_lower(id))) return std::pair{std::string(id), 0};
  for (int n = 2; n <= 999; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    const size_t keep = max_len > suffix.size() ? max_len - suffix.size() : 0;
    std::string base(text::clip_chars(id, keep));
    trim_hyphens(base);
    if (base.empty()) return std::nullopt;
    std::string candidate = base + suffix;
    if (!taken.contains(text::to_lower(candidate))) return std::pair{std::move(candidate), n};
  }
  return std::nullopt;
}

std::string display_name_candidate(std::string_view name, int n, size_t max_chars) {
  if (n <= 1) return std::string(text::clip_chars(name, max_chars));
  const std::string suffix = " (" + std::to_string(n) + ")";
  const size_t keep = max_chars > suffix.size() ? max_chars - suffix.size() : 0;
  std::string base(text::clip_chars(name, keep));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  return base + suffix;
}

std::string suffixed_display_name(std::string_view name, const std::set<std::string>& taken,
                                  size_t max_chars) {
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = display_name_candidate(name, n, max_chars);
    if (candidate.empty()) continue;
    if (!taken.contains(text::to_lower(candidate))) return candidate;
  }
  return std::string(name);
}

}  // namespace agent_capabilities

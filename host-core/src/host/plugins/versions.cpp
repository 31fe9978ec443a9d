#include "plugins/versions.h"

#include <algorithm>

#include "text/whitespace.h"

namespace plugins::marketplace {

namespace {

// Digits with one optional leading "+"; none on anything else or on overflow.
std::optional<uint64_t> parse_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (true) {
    const size_t dot = text.find('.', at);
    if (dot == std::string_view::npos) {
      pieces.push_back(text.substr(at));
      return pieces;
    }
    pieces.push_back(text.substr(at, dot - at));
    at = dot + 1;
  }
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
  const auto na = parse_number(a);
  const auto nb = parse_number(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<ParsedPluginVersion> ParsedPluginVersion::parse(std::string_view text) {
  std::string_view rest = text::trim(text);
  if (rest.starts_with('v')) rest.remove_prefix(1);
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    rest = rest.substr(0, plus);
  }
  std::string_view core = rest;
  std::string_view pre;
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    core = rest.substr(0, dash);
    pre = rest.substr(dash + 1);
  }

  ParsedPluginVersion parsed;
  for (std::string_view piece : split_dots(core)) {
    const auto number = parse_number(piece);
    if (!number) return std::nullopt;
    parsed.core.push_back(*number);
  }
  if (parsed.core.empty() || parsed.core.size() > 3) return std::nullopt;
  if (!pre.empty()) {
    for (std::string_view id : split_dots(pre)) {
      if (id.empty()) return std::nullopt;
      parsed.pre_release.emplace_back(id);
    }
  }
  return parsed;
}

std::strong_ordering compare_plugin_versions(std::string_view a, std::string_view b) {
  const auto pa = ParsedPluginVersion::parse(a);
  const auto pb = ParsedPluginVersion::parse(b);
  if (!pa && !pb) return a.compare(b) <=> 0;
  if (!pa) return std::strong_ordering::less;
  if (!pb) return std::strong_ordering::greater;

  for (size_t i = 0; i < 3; ++i) {
    const uint64_t x = i < pa->core.size() ? pa->core[i] : 0;
    const uint64_t y = i < pb->core.size() ? pb->core[i] : 0;
    if (x != y) return x <=> y;
  }
  const bool a_pre = !pa->pre_release.empty();
  const bool b_pre = !pb->pre_release.empty();
  if (!a_pre || !b_pre) return b_pre <=> a_pre;  // the one without identifiers is greater

  const size_t shared = std::min(pa->pre_release.size(), pb->pre_release.size());
  for (size_t i = 0; i < shared; ++i) {
    const auto order = compare_identifiers(pa->pre_release[i], pb->pre_release[i]);
    if (order != 0) return order;
  }
  return pa->pre_release.size() <=> pb->pre_release.size();
}

bool host_supports_version(const model::MarketVersion& version) {
  if (!version.min_quor_agent) return true;
  const std::string_view minimum = text::trim(*version.min_quor_agent);
  if (minimum.empty() || !ParsedPluginVersion::parse(minimum)) return true;
  return compare_plugin_versions(kHostVersion, minimum) != std::strong_ordering::less;
}

}  // namespace plugins::marketplace

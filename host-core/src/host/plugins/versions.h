// Plug-in version texts: their parsed form, their order, and whether this host may install a
// published version.
//
// A version text is read so (anything else is unparsable):
//   * white space trimmed; then one leading lower-case "v" dropped ("V" is kept, and fails);
//   * everything from the first "+" on is build metadata, dropped and never compared;
//   * the rest splits at its first "-" into the release numbers and the pre-release part;
//   * the release numbers are 1 to 3 dot-separated unsigned 64-bit decimals: digits with one
//     optional leading "+", leading zeros allowed, no empty piece, no overflow;
//   * a non-empty pre-release part is dot-separated identifiers, none of them empty; a "-"
//     with nothing after it gives no identifiers.
//
// Order: release numbers first (a missing second or third counts as 0); then a version without
// pre-release identifiers above one with them; then the identifiers pairwise (two numeric ones
// as numbers, a numeric one below a word, two words byte by byte; with all shared positions
// equal, fewer identifiers is lower). Every unparsable text is below every parsable one; two
// unparsable texts compare as raw bytes.
//
// Pure; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/model/catalog.h"

namespace plugins::marketplace {

// The host's own version, for the minimum-version test of published versions.
inline constexpr std::string_view kHostVersion = "0.0.1";

struct ParsedPluginVersion {
  std::vector<uint64_t> core;            // 1 to 3 numbers
  std::vector<std::string> pre_release;  // possibly empty

  static std::optional<ParsedPluginVersion> parse(std::string_view text);

  bool operator==(const ParsedPluginVersion&) const = default;
};

std::strong_ordering compare_plugin_versions(std::string_view a, std::string_view b);

// True when the version names no usable minimum (absent, blank or unparsable) or when the
// host's version is not below the trimmed minimum.
bool host_supports_version(const model::MarketVersion& version);

}  // namespace plugins::marketplace

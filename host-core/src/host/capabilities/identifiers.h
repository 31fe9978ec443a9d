// Capability identifiers and display names: how a name or a file path becomes an identifier,
// and how collisions at a destination are resolved with numeric suffixes.
//
// An identifier is 1 to `max_len` bytes of lower-case ASCII letters, digits and hyphens, a
// letter or digit first (a trailing hyphen is allowed). "Taken" sets hold lower-cased texts
// already in use at the destination; membership is exact equality of the lower-cased candidate.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace agent_capabilities {

// Trimmed and lower-cased; ASCII letters and digits kept, every run of other characters (non-ASCII
// letters included) becomes one hyphen, none leading or trailing; cut to `max_len` bytes, then
// trailing hyphens removed again. May be empty.
std::string slugify(std::string_view text, size_t max_len);

bool valid_capability_id(std::string_view id, size_t max_len);

// For a file named SKILL.md (any ASCII case): the name of its folder, empty when there is none,
// it is not UTF-8, or it is a generic folder name (tmp, downloads, ...). Otherwise the file stem,
// or "skill" when there is none or it is not UTF-8.
std::string path_stem_for_id(const std::filesystem::path& path);

// The slug of the name when valid; else the slug of path_stem_for_id when valid and not "skill";
// else "skill-" and the first 12 hex digits of SHA-256 of the name's bytes as passed.
std::string capability_id(std::string_view name, const std::filesystem::path& path, size_t max_len);

// The identifier with suffix 0 when it is free; else the first free "<base>-<n>" for n in
// 2..999, the base cut so the whole fits `max_len` (trailing hyphens removed). None when the
// base would be empty or every candidate is taken.
std::optional<std::pair<std::string, int>> suffixed_capability_id(
    std::string_view id, const std::set<std::string>& taken, size_t max_len);

// n <= 1: the first `max_chars` characters of the name. n >= 2: the first (max_chars minus the
// byte length of " (n)") characters, trailing U+0020 removed, followed by " (n)".
std::string display_name_candidate(std::string_view name, int n, size_t max_chars);

// The first non-empty candidate for n = 1..999 whose lower-cased form is not taken; the name
// itself when there is none.
std::string suffixed_display_name(std::string_view name, const std::set<std::string>& taken,
                                  size_t max_chars);

}  // namespace agent_capabilities

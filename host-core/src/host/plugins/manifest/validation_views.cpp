// The window appearance and views kinds of the contribution check.
#include <algorithm>
#include <cstdint>

#include "plugins/manifest/validation.h"
#include "plugins/manifest/validation_kinds.h"
#include "text/whitespace.h"

namespace plugins::validation::detail {

namespace {

constexpr int64_t kMaxCornerRadius = 24;

bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "#rrggbb" or "#rrggbbaa".
bool is_hex_colour(std::string_view s) {
  return (s.size() == 7 || s.size() == 9) && s.front() == '#' &&
         std::all_of(s.begin() + 1, s.end(), is_hex_digit);
}

Status check_background_colour(const json::Value& colours) {
  if (!colours.is_object()) {
    return invalid("contributes.windowAppearance.backgroundColor must be an object");
  }
  for (const std::string_view name : {"light", "dark"}) {
    const json::Value* colour = member(colours, name);
    if (!colour) continue;
    const std::string prefix = "windowAppearance.backgroundColor." + std::string(name);
    const std::string* text = colour->get_ptr<const std::string*>();
    if (!text) return invalid(prefix + " must be a string");
    if (!is_hex_colour(*text)) return invalid(prefix + " must be #rrggbb or #rrggbbaa");
  }
  return {};
}

// The number must have been written as a whole number: the reader keeps "10", "10.0" and
// "1e1" apart, and only the first is an integer literal.
bool is_corner_radius(const json::Value& value) {
  if (value.is_number_unsigned()) {
    return value.get<uint64_t>() <= static_cast<uint64_t>(kMaxCornerRadius);
  }
  if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    return n >= 0 && n <= kMaxCornerRadius;
  }
  return false;
}

// A non-blank text, or an object with at least one non-blank text among its member values
// (titles per locale; the member names are not examined).
bool is_view_title(const json::Value* title) {
  if (!title) return false;
  if (const std::string* text = title->get_ptr<const std::string*>()) return !text::is_blank(*text);
  if (!title->is_object()) return false;
  return std::ranges::any_of(*title, [](const json::Value& v) {
    const std::string* text = v.get_ptr<const std::string*>();
    return text && !text::is_blank(*text);
  });
}

Status check_view(const Context& ctx, const json::Value& entry,
                  std::vector<std::string>& accepted) {
  auto view_id = entry_id(entry, "contributes.views", "view", accepted);
  if (!view_id) return std::unexpected(std::move(view_id.error()));
  const std::string& id = *view_id;

  if (!is_view_title(member(entry, "title"))) return invalid("view " + id + " requires a title");
  const std::string* view_entry = text_member(entry, "entry");
  if (!view_entry || text::is_blank(*view_entry)) {
    return invalid("view " + id + " requires an entry");
  }
  auto exists = package_path_exists(ctx, *view_entry);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return invalid("view entry missing: " + *view_entry);
  return {};
}

}  // namespace

Status check_window_appearance(const Context& ctx, const json::Value& value) {
  if (!value.is_object()) return invalid("contributes.windowAppearance must be an object");
  if (auto s = require_permission(ctx.permissions, "ui.window.appearance",
                                  "contributes.windowAppearance");
      !s) {
    return s;
  }
  if (const json::Value* colours = member(value, "backgroundColor")) {
    if (auto s = check_background_colour(*colours); !s) return s;
  }
  if (const json::Value* radius = member(value, "cornerRadius");
      radius && !is_corner_radius(*radius)) {
    return invalid("contributes.windowAppearance.cornerRadius must be an integer from 0 to 24");
  }
  return {};
}

Status check_views(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.views");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (!(*entries)->empty()) {
    if (auto s = require_permission(ctx.permissions, "ui.view", "views"); !s) return s;
  }
  std::vector<std::string> accepted;
  for (const json::Value& entry : **entries) {
    if (auto s = check_view(ctx, entry, accepted); !s) return s;
  }
  return {};
}

}  // namespace plugins::validation::detail

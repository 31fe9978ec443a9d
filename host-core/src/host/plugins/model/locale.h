// Display locales of the plug-in records and the defaults their readers fill in.
//
// The plug-in system shows its display texts in exactly two locales, "en" and "zh-CN". Any
// locale text the desktop sends is reduced to one of them here; the lookup of a locale's texts
// in a record's `i18n` map, and the localised copy of a summary, are in plugins/model/summary.h.
//
// All functions are pure and safe from any thread.
#pragma once

#include <string_view>

namespace plugins::model {

inline constexpr std::string_view kLocaleEn = "en";
inline constexpr std::string_view kLocaleZhCn = "zh-CN";

// Trims Unicode white space, turns "_" into "-" and lower-cases fully; "zh", "zh-cn", "zh-sg"
// and "zh-hans", and texts beginning with "zh-cn-", "zh-sg-" or "zh-hans-", give "zh-CN";
// every other text (the empty one, zh-tw, zh-hant, en-US, ...) gives "en". The result views
// one of the two constants above.
std::string_view plugin_display_locale(std::string_view locale);

// The scope word of a declared setting that names none.
inline constexpr std::string_view plugin_setting_scope() { return "plugin"; }

// The provider of a catalogue document that names none.
inline constexpr std::string_view default_provider_id() { return "official"; }

}  // namespace plugins::model

#include "plugins/model/locale.h"

#include <algorithm>
#include <array>
#include <string>

#include "plugins/model/summary.h"
#include "text/case.h"
#include "text/whitespace.h"

namespace plugins::model {

std::string_view plugin_display_locale(std::string_view locale) {
  std::string tag(text::trim(locale));
  std::replace(tag.begin(), tag.end(), '_', '-');
  tag = text::to_lower(tag);
  static constexpr std::array<std::string_view, 4> kExact = {"zh", "zh-cn", "zh-sg", "zh-hans"};
  static constexpr std::array<std::string_view, 3> kPrefix = {"zh-cn-", "zh-sg-", "zh-hans-"};
  for (std::string_view e : kExact) {
    if (tag == e) return kLocaleZhCn;
  }
  for (std::string_view p : kPrefix) {
    if (tag.starts_with(p)) return kLocaleZhCn;
  }
  return kLocaleEn;
}

std::optional<std::string> localized_text(const PluginDisplayI18nMap& map, std::string_view locale,
                                          std::optional<std::string> PluginDisplayI18n::*field) {
  // The display locale, then "en", then "zh-CN", each once: so always the display locale
  // first and the other one as the fallback.
  const std::string_view first = plugin_display_locale(locale);
  const std::string_view second = first == kLocaleEn ? kLocaleZhCn : kLocaleEn;
  const std::array<std::string_view, 2> candidates = {first, second};
  for (std::string_view candidate : candidates) {
    auto it = map.find(std::string(candidate));
    if (it == map.end()) continue;
    const std::optional<std::string>& value = it->second.*field;
    if (value && !text::is_blank(*value)) return value;
  }
  return std::nullopt;
}

PluginSummary PluginSummary::localized(std::string_view locale) const {
  PluginSummary copy = *this;
  if (!i18n) return copy;
  if (auto name_text = localized_text(*i18n, locale, &PluginDisplayI18n::name)) {
    copy.name = std::move(*name_text);
  }
  if (auto description_text = localized_text(*i18n, locale, &PluginDisplayI18n::description)) {
    copy.description = std::move(description_text);
  }
  return copy;
}

}  // namespace plugins::model

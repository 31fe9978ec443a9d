// The plug-in summary: the host's record of one installed or registered plug-in, with its
// sub-records, and their JSON forms.
//
// The registry keeps a list of summaries and stores it as `plugins/registry.json`, a pretty JSON
// array of summary objects; the plugins.* and market.* answers and the configuration-sync
// capture take the value form of localised copies.
//
// Reading (every record here, and inside the manifest and catalogue readers): a JSON object;
// keys exact and case-sensitive; unknown keys skipped with their value at any depth and not
// kept; a known key twice fails ("duplicate field `k`"); the first missing required key in
// field order fails ("missing field `k`"); null counts as absent only for members that are
// std::optional here, a member with a default refuses it as a wrong type; width and height
// are u32 (no fraction, exponent or negative). A text read reports " at line L column C" after
// every message. A document of summaries is read whole or not at all.
//
// Writing: two writers with one set of omission rules. The value writer builds a generic JSON
// value (keys in ascending byte order); the pretty writer writes text in field order (two
// blanks of indent, ": ", non-ASCII raw, `[]` and `{}` for empty containers, no final line
// break). An optional member is left out when empty; `autoUpdate` false is written; empty
// `settings` and `enum` lists are left out, every other list is written also when empty;
// `i18n` is held and copied but never written.
//
// Every member has an initialiser, so a record can be built with designated initialisers
// naming only what it sets.
// Records are plain values: copies are deep (the `i18n` map included). All functions are pure
// and safe from any thread; nothing here fails on writing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/activation.h"
#include "error.h"
#include "json/reader.h"
#include "plugins/model/locale.h"

namespace plugins::model {

// The display texts of one locale (manifest, summary and catalogue `i18n` maps).
struct PluginDisplayI18n {
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::string> safety_notes{};  // "safetyNotes"

  bool operator==(const PluginDisplayI18n&) const = default;
};

// Locale text (kept as written) to its display texts; a locale given twice keeps the last.
using PluginDisplayI18nMap = std::map<std::string, PluginDisplayI18n>;

// One choice of a select setting. A JSON null `value` is a value of its own and is kept.
struct PluginSettingOption {
  std::string label{};
  json::Value value{};

  bool operator==(const PluginSettingOption&) const = default;
};

// One setting a plug-in declares.
struct PluginSettingDefinition {
  std::string key{};
  std::string title{};
  std::optional<std::string> description{};
  std::string type{};                          // any text; contribution validation restricts it
  std::optional<json::Value> default_value{};  // "default"
  std::vector<PluginSettingOption> options{};  // "enum"; left out when empty
  std::optional<std::string> command{};
  std::string scope{plugin_setting_scope()};  // missing reads "plugin"

  bool operator==(const PluginSettingDefinition&) const = default;
};

// The plug-in's panel window, copied from the manifest; nothing is checked here.
struct PluginUiMeta {
  std::optional<std::string> panel{};
  std::optional<uint32_t> width{};
  std::optional<uint32_t> height{};
  std::optional<json::Value> title{};  // any JSON, carried unchanged
  std::optional<std::string> shape{};
  std::optional<bool> always_on_top{};  // "alwaysOnTop"
  std::optional<bool> resizable{};

  bool operator==(const PluginUiMeta&) const = default;
};

// Where a published package was built from (also the `provenance` of a catalogue version).
struct MarketProvenance {
  std::string source_repository{};             // "sourceRepository", required
  std::optional<std::string> source_ref{};     // "sourceRef"
  std::optional<std::string> source_commit{};  // "sourceCommit"
  std::optional<std::string> source_path{};    // "sourcePath"
  std::optional<std::string> builder{};
  std::optional<std::string> built_at{};  // "builtAt", never parsed

  bool operator==(const MarketProvenance&) const = default;
};

// The catalogue origin of a plug-in installed from the marketplace.
struct PluginMarketplaceMeta {
  std::string provider_id{};  // "providerId", required
  std::optional<std::string> shasum{};
  std::optional<std::string> publisher_id{};  // "publisherId"
  std::optional<std::string> trust{};
  std::optional<MarketProvenance> provenance{};

  bool operator==(const PluginMarketplaceMeta&) const = default;
};

// A newer version found by an update check.
struct PluginUpdateInfo {
  std::string version{};
  std::optional<std::string> changelog{};
  std::string shasum{};
  std::string url{};
  std::vector<std::string> permission_diff{};  // "permissionDiff"; missing reads empty

  bool operator==(const PluginUpdateInfo&) const = default;
};

// The installed version was withdrawn from the catalogue.
struct PluginYankNotice {
  std::string version{};
  std::optional<std::string> reason{};

  bool operator==(const PluginYankNotice&) const = default;
};

struct PluginSummary {
  std::string id{};
  std::string name{};
  std::string version{};
  bool enabled = false;
  activation::ActivationScope scope{};  // missing reads mode global, no projects
  std::string source{};                 // "builtin", "dev", "installed", "marketplace"
  bool bundled = false;
  std::string status{};                        // "ready" or "disabled"
  std::optional<std::string> error_message{};  // "errorMessage"
  std::vector<std::string> permissions{};
  std::optional<std::string> path{};
  std::vector<std::string> capabilities{};
  std::optional<std::string> description{};
  std::optional<std::string> author{};
  std::optional<std::string> installed_at{};  // "installedAt", RFC 3339
  std::optional<std::string> updated_at{};    // "updatedAt", RFC 3339
  std::optional<PluginMarketplaceMeta> marketplace{};
  std::optional<bool> auto_update{};                   // "autoUpdate"
  std::optional<PluginUpdateInfo> update_available{};  // "updateAvailable"
  std::optional<PluginYankNotice> yanked{};
  std::optional<PluginUiMeta> ui{};
  std::optional<json::Value> fs{};                  // any JSON, carried unchanged
  std::vector<PluginSettingDefinition> settings{};  // left out when empty
  std::optional<PluginDisplayI18nMap> i18n{};       // read and copied, never written

  // A copy whose `name` and `description` are taken, each on its own, from the first `i18n`
  // entry among [plugin_display_locale(locale), "en", "zh-CN"] (duplicates dropped) that holds
  // a non-blank text, kept exactly as stored; without a hit the field stays as it is. Nothing
  // else changes, `i18n` included.
  PluginSummary localized(std::string_view locale) const;

  bool operator==(const PluginSummary&) const = default;
};

// The outcome of an install (written only).
struct InstallResult {
  PluginSummary plugin{};  // localised
  bool upgraded = false;
  std::vector<std::string> permission_diff{};  // "permissionDiff", written also when empty

  bool operator==(const InstallResult&) const = default;
};

// The first non-blank text under `field` among the entries of `map` for the candidates
// [plugin_display_locale(locale), "en", "zh-CN"] (keys compared byte for byte), as stored.
std::optional<std::string> localized_text(const PluginDisplayI18nMap& map, std::string_view locale,
                                          std::optional<std::string> PluginDisplayI18n::*field);

// Record descriptions for the strict reader (nested use by the manifest and catalogue readers).
const json::RecordFields<PluginDisplayI18n>& json_record_fields(const PluginDisplayI18n*);
const json::RecordFields<PluginSettingOption>& json_record_fields(const PluginSettingOption*);
const json::RecordFields<PluginSettingDefinition>& json_record_fields(
    const PluginSettingDefinition*);
const json::RecordFields<PluginUiMeta>& json_record_fields(const PluginUiMeta*);
const json::RecordFields<MarketProvenance>& json_record_fields(const MarketProvenance*);
const json::RecordFields<PluginMarketplaceMeta>& json_record_fields(const PluginMarketplaceMeta*);
const json::RecordFields<PluginUpdateInfo>& json_record_fields(const PluginUpdateInfo*);
const json::RecordFields<PluginYankNotice>& json_record_fields(const PluginYankNotice*);
const json::RecordFields<PluginSummary>& json_record_fields(const PluginSummary*);

// The registry document: one JSON array of summaries, in order. Fails with the reader's
// positioned message (also for anything but white space after the array); no partial list.
Result<std::vector<PluginSummary>> read_registry_document(std::string_view text);
// The pretty text of the registry document.
std::string write_registry_document(const std::vector<PluginSummary>& plugins);

// Value forms (generic JSON values; object keys in ascending byte order).
json::Value to_value(const PluginSummary& summary);
json::Value to_value(const std::vector<PluginSummary>& summaries);
json::Value to_value(const PluginUpdateInfo& update);
json::Value to_value(const std::vector<PluginUpdateInfo>& updates);
json::Value to_value(const InstallResult& result);
json::Value to_value(const std::vector<InstallResult>& results);
json::Value to_value(const MarketProvenance& provenance);

}  // namespace plugins::model

// The plug-in manifest: the `manifest.json` at the root of every plug-in package, and the
// host's record of it.
//
// A manifest names the plug-in (id, name, version), the entry script the desktop runs, an
// optional renderer module with its two allow-lists, an optional panel window, display texts per
// locale, the permission words the plug-in asks for and the contributions it makes. The host only
// reads manifests, never writes them.
//
// File format (one UTF-8 JSON object; keys exact and case-sensitive):
//
//   key                  value                       absent
//   schemaVersion        u32 integer                 refused (required)
//   id, name, version,   text                        refused (required)
//   main
//   renderer             text or null                none
//   rendererActions      array of texts              empty
//   rendererCallMethods  array of texts              empty
//   description          text or null                none
//   i18n                 object of locale -> PluginDisplayI18n, or null   none
//   author               text or null                none
//   permissions          array of texts              empty
//   contributes          any JSON, or null           none (held unparsed)
//   ui                   PluginUiMeta, or null       none
//   fs                   any JSON, or null           none (carried unchanged)
//   enabledByDefault     boolean or null             none (counts as true)
//
// Reading follows the plug-in model's record rules (plugins/model/summary.h): nothing but white
// space after the object; unknown keys skipped with their value; a known key twice refused
// ("duplicate field `k`"); the first missing required key reported ("missing field `k`"); null
// is absent for the nullable keys and a wrong type for the required and list keys;
// `schemaVersion` refuses fractions, exponents, negatives and values above 4294967295; a locale
// given twice in `i18n` keeps the later texts, and so does a key given twice inside
// `contributes`. Texts are kept exactly as written. Every message ends with
// " at line L column C".
//
// Whether a readable manifest is acceptable for a package is decided in
// plugins/manifest/acceptance.h.
//
// Records are plain values; the reader is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "plugins/model/summary.h"

namespace plugins::manifest {

struct PluginManifest {
  uint32_t schema_version = 0;  // "schemaVersion"; 1 today, nothing depends on it
  std::string id{};
  std::string name{};
  std::string version{};
  std::string main{};  // package-relative entry script
  std::optional<std::string> renderer{};
  std::vector<std::string> renderer_actions{};       // "rendererActions"
  std::vector<std::string> renderer_call_methods{};  // "rendererCallMethods"
  std::optional<std::string> description{};
  std::optional<model::PluginDisplayI18nMap> i18n{};
  std::optional<std::string> author{};
  std::vector<std::string> permissions{};  // in the author's order, repeats kept
  std::optional<json::Value> contributes{};
  std::optional<model::PluginUiMeta> ui{};
  std::optional<json::Value> fs{};
  std::optional<bool> enabled_by_default{};  // "enabledByDefault"

  bool operator==(const PluginManifest&) const = default;
};

const json::RecordFields<PluginManifest>& json_record_fields(const PluginManifest*);

// Reads the text of a `manifest.json`. Fails with the reader's positioned message; no partial
// record.
Result<PluginManifest> parse_manifest(std::string_view text);

}  // namespace plugins::manifest

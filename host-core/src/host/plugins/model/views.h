// The marketplace views the desktop browses: one list item of a search (MarketPluginSummary)
// and the full page of one plug-in (MarketPluginDetail).
//
// The registry fills them from a catalogue entry, its installed plug-ins and the catalogue
// source in use; here they are plain records with a value writer and no reader. Optional
// members are left out when absent (never null); lists are always written, `[]` when empty.
// A detail is written as one object: the summary's keys and its own together.
//
// Every member has an initialiser, so a record can be built with designated initialisers
// naming only what it sets.
// Records are plain values; all functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "plugins/model/catalog.h"

namespace plugins::model {

struct MarketPluginSummary {
  std::string id{};
  std::string name{};         // localised
  std::string description{};  // localised
  std::string author{};
  std::optional<std::string> icon_url{};  // "iconUrl"
  std::string latest_version{};           // "latestVersion"; "0.0.0" without a live version
  std::optional<uint64_t> downloads{};
  std::string updated_at{};  // "updatedAt", RFC 3339
  std::vector<std::string> categories{};
  std::vector<std::string> permission_summary{};  // "permissionSummary"
  bool verified = false;
  std::string trust{};                        // "verified", "community" or "unknown"
  std::optional<std::string> publisher_id{};  // "publisherId"
  bool installed = false;
  std::optional<std::string> installed_version{};  // "installedVersion"
  bool update_available = false;                   // "updateAvailable"
  bool installable = false;
  bool yanked = false;

  bool operator==(const MarketPluginSummary&) const = default;
};

struct MarketPluginDetail {
  MarketPluginSummary summary{};                 // written into the same object
  std::optional<std::string> readme_markdown{};  // "readmeMarkdown", not localised
  std::vector<MarketVersion> versions{};         // newest first, withdrawn ones included
  std::vector<std::string> screenshots{};        // the catalogue carries none
  std::optional<std::string> homepage{};
  std::optional<std::string> repository{};
  std::vector<std::string> permissions{};
  std::optional<std::string> safety_notes{};  // "safetyNotes"

  bool operator==(const MarketPluginDetail&) const = default;
};

json::Value to_value(const MarketPluginSummary& summary);
json::Value to_value(const std::vector<MarketPluginSummary>& summaries);
json::Value to_value(const MarketPluginDetail& detail);

}  // namespace plugins::model

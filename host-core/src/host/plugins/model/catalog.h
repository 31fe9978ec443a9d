// The marketplace catalogue: the document a marketplace source publishes (and the registry
// caches as `plugins/market/catalog.json`), listing the plug-ins on offer with their versions.
//
// Key styles: the document and its entries use snake_case keys, the versions, provenance and
// reviews inside them camelCase keys; each key has exactly one spelling, so `schemaVersion` in
// the document or `published_at` in a version is just an unknown key.
//
// Reading follows the plug-in model's record rules (plugins/model/summary.h): objects only,
// exact keys, unknown keys skipped at any depth, a repeated known key refused, the first
// missing required key in field order reported, null absent only for optional members,
// integers without fraction, exponent or sign, nothing but white space after the document, and
// " at line L column C" after every message. Texts are never checked for content: empty
// digests, relative or odd URLs all read; judging them is the registry's job.
//
// Writing the file (pretty, field order, `[]`/`{}` for empty containers, non-ASCII raw, no
// final line break): the document and entry levels write every key, an absent optional as
// null; versions, provenance and reviews leave absent optionals out. The `i18n` map lists its
// locales in ascending byte order. A catalogue read and written again keeps every known value.
//
// Every member has an initialiser, so a record can be built with designated initialisers
// naming only what it sets.
// Records are plain values; copies are deep. All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "plugins/model/locale.h"
#include "plugins/model/summary.h"

namespace plugins::model {

// A review verdict recorded for a version; every text optional, none checked.
struct MarketReview {
  std::optional<std::string> decision{};
  std::optional<std::string> risk{};
  std::optional<std::string> policy_version{};  // "policyVersion"
  std::optional<std::string> reviewed_at{};     // "reviewedAt", never parsed

  bool operator==(const MarketReview&) const = default;
};

// One published version of a plug-in.
struct MarketVersion {
  std::string version{};       // required
  std::string published_at{};  // "publishedAt", required, never parsed
  std::optional<std::string> changelog{};
  std::optional<std::string> min_quor_agent{};  // "minquorAgent"
  std::string shasum{};                         // missing reads ""
  std::string url{};                            // missing reads ""; absolute or relative
  uint64_t size_bytes = 0;                      // "sizeBytes"; 0 announces no size
  std::vector<std::string> permissions{};       // required
  bool yanked = false;
  std::optional<std::string> yanked_reason{};  // "yankedReason"
  std::optional<MarketProvenance> provenance{};
  std::optional<MarketReview> review{};
  // Carried unchanged; nothing in the host evaluates them.
  std::optional<std::string> signature{};
  std::optional<std::string> signature_alg{};  // "signatureAlg"
  std::optional<std::string> key_id{};         // "keyId"

  // A deep copy (the market install takes one out of the catalogue).
  MarketVersion clone() const { return *this; }

  bool operator==(const MarketVersion&) const = default;
};

// One plug-in on offer.
struct MarketCatalogEntry {
  std::string id{};           // required
  std::string name{};         // required
  std::string description{};  // required
  std::string author{};       // required
  std::optional<std::string> icon_url{};
  std::vector<std::string> categories{};  // missing reads empty
  bool verified = false;
  std::optional<std::string> trust{};
  std::optional<std::string> publisher_id{};
  std::optional<uint64_t> downloads{};
  std::optional<std::string> homepage{};
  std::optional<std::string> repository{};
  std::optional<std::string> readme_markdown{};
  std::optional<PluginDisplayI18nMap> i18n{};
  std::optional<std::string> safety_notes{};
  std::vector<MarketVersion> versions{};  // required, any order

  bool operator==(const MarketCatalogEntry&) const = default;
};

// The whole document; no key is required.
struct MarketCatalogFile {
  uint32_t schema_version = 1;
  std::string provider_id{default_provider_id()};
  std::optional<std::string> catalog_id{};
  std::optional<std::string> name{};
  std::optional<std::string> homepage{};
  std::optional<std::string> updated_at{};    // never parsed
  std::optional<std::string> generated_at{};  // never parsed
  std::optional<std::string> policy_version{};
  std::optional<std::string> artifact_base_url{};
  std::vector<MarketCatalogEntry> plugins{};  // catalogue order

  bool operator==(const MarketCatalogFile&) const = default;
};

const json::RecordFields<MarketReview>& json_record_fields(const MarketReview*);
const json::RecordFields<MarketVersion>& json_record_fields(const MarketVersion*);
const json::RecordFields<MarketCatalogEntry>& json_record_fields(const MarketCatalogEntry*);
const json::RecordFields<MarketCatalogFile>& json_record_fields(const MarketCatalogFile*);

// Reads a whole catalogue document; the reader's positioned message on failure, no partial
// catalogue.
Result<MarketCatalogFile> read_catalog(std::string_view text);

// The file text of the catalogue.
std::string write_catalog(const MarketCatalogFile& catalog);

// Value forms, for the detail view (keys in ascending byte order, same omissions as the file).
json::Value to_value(const MarketVersion& version);
json::Value to_value(const MarketReview& review);

}  // namespace plugins::model

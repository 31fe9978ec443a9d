// Provider and model records: what the provider subsystem exchanges with the desktop and keeps
// in a provider's configuration document.
//
// Writers build generic JSON values, whose objects keep their keys in ascending byte order, so
// the text on the wire lists every record's keys sorted, whatever order the fields have here.
// A member marked "when present" is left out when absent; the others are always written
// (absent text as null).
//
// Readers are strict record readers (json/reader.h) over an already parsed value, so their
// failure texts carry no position: exact camelCase keys, unknown keys skipped, a repeated known
// key refused, JSON null as absent for optional members only, "missing field `id`",
// "invalid type: null, expected a sequence", "invalid type: floating point `1.5`, expected
// u32", "invalid value: integer `4294967296`, expected u32", "invalid type: integer `5`,
// expected struct ModelBinding". Every record is also accepted in the positional form: a JSON
// array giving the members in declaration order, which may stop before trailing members that
// are not required. Nothing is trimmed or range-checked beyond the JSON types while reading.
//
// Records are plain values; every function is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "json/reader.h"

namespace providers::model {

// Extra request headers: name to value, ordered by name in byte order, each name once.
using HeaderMap = std::map<std::string, std::string>;

// The settings of one model of a provider.
struct ModelBinding {
  std::string id;                                     // required
  std::optional<std::string> alias;                   // when present
  std::optional<std::string> context_window_source;   // "contextWindowSource", when present
  std::optional<std::string> max_tokens_source;       // "maxTokensSource", when present
  uint32_t context_window = 0;                        // "contextWindow"; absent reads 0, null fails
  uint32_t max_tokens = 0;                            // "maxTokens"; absent reads 0, null fails
  std::vector<std::string> thinking_levels;           // "thinkingLevels"; absent reads empty
  std::optional<std::string> default_thinking_level;  // always written, null when absent
  std::optional<std::string> thinking_protocol;       // when present
  std::optional<std::string> thinking_levels_source;  // when present
  std::optional<std::string> default_thinking_level_source;  // when present
  std::optional<std::string> thinking_protocol_source;       // when present
  std::optional<bool> supports_images;                       // when present
  std::optional<bool> supports_documents;                    // when present
  std::optional<bool> available_for_subagents;               // when present
  std::optional<bool> native_web_search;                     // when present

  bool operator==(const ModelBinding&) const = default;
};

// The public view of a provider (written only).
struct ProviderPublic {
  std::string id;
  std::string name;
  std::string vendor_key;  // "vendorKey"
  std::string type;
  std::string protocol;
  bool enabled = true;
  std::optional<std::string> base_url;             // "baseUrl", null when absent
  std::string auth_kind;                           // "authKind"
  bool has_secret = false;                         // "hasSecret"
  bool has_oauth = false;                          // "hasOauth"
  std::optional<std::string> oauth_account_label;  // when present
  std::optional<HeaderMap> headers;                // when present
  std::vector<ModelBinding> models;
  std::optional<std::string> default_model_id;  // "defaultModelId", null when absent
  std::optional<std::string> api_style;         // "apiStyle", null when absent
  std::optional<bool> supports_reasoning;       // when present
  std::optional<std::vector<std::string>> supported_thinking_levels;  // when present
  std::optional<uint32_t> context_window;                             // when present
  std::optional<uint32_t> max_output_tokens;                          // when present
  std::optional<double> temperature;                                  // when present
  std::optional<std::string> owner_plugin_id;                         // when present
  std::string created_at;                                             // RFC 3339 text
  std::string updated_at;

  bool operator==(const ProviderPublic&) const = default;
};

// One row of the cached model list (written only).
struct ModelCatalogItem {
  std::string provider_id;  // "providerId"
  std::string model_id;     // "modelId"
  std::string display_name;
  std::string source;
  std::vector<std::string> capabilities;
  std::optional<uint32_t> context_window;  // when present

  bool operator==(const ModelCatalogItem&) const = default;
};

// One model as the desktop discovered it (read only).
struct DiscoveredModelInput {
  std::string model_id;                                   // required
  std::string display_name;                               // required; may be empty or blank
  std::vector<std::string> capabilities = {};             // absent reads empty; null fails
  std::optional<uint32_t> context_window = std::nullopt;  // null counts as absent

  bool operator==(const DiscoveredModelInput&) const = default;
};

// What a caller wants a new provider to be (read only). Every member but `name` may be
// absent; the create operation fills the defaults, not the reader.
struct ProviderCreateInput {
  std::string name;
  std::optional<std::string> vendor_key = std::nullopt;
  std::optional<std::string> type = std::nullopt;
  std::optional<std::string> protocol = std::nullopt;
  std::optional<std::string> base_url = std::nullopt;
  std::optional<std::string> auth_kind = std::nullopt;
  std::optional<std::vector<ModelBinding>> models = std::nullopt;
  std::optional<std::string> default_model_id = std::nullopt;
  std::optional<std::string> secret_value = std::nullopt;
  std::optional<std::string> api_style = std::nullopt;
  std::optional<std::string> oauth_account_label = std::nullopt;
  std::optional<HeaderMap> headers = std::nullopt;  // every member value must be a string
  std::optional<bool> supports_reasoning = std::nullopt;
  std::optional<std::vector<std::string>> supported_thinking_levels = std::nullopt;
  std::optional<uint32_t> context_window = std::nullopt;     // integer 0 to 4294967295
  std::optional<uint32_t> max_output_tokens = std::nullopt;  // integer 0 to 4294967295
  std::optional<double> temperature = std::nullopt;          // any number

  bool operator==(const ProviderCreateInput&) const = default;
};

// A change to a stored provider (read only): `id`, then the members of ProviderCreateInput
// (all optional, `name` too), then `enabled`. JSON null is absent, so nothing can be cleared
// by sending null.
struct ProviderUpdateInput {
  std::string id;
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> vendor_key = std::nullopt;
  std::optional<std::string> type = std::nullopt;
  std::optional<std::string> protocol = std::nullopt;
  std::optional<std::string> base_url = std::nullopt;
  std::optional<std::string> auth_kind = std::nullopt;
  std::optional<std::vector<ModelBinding>> models = std::nullopt;
  std::optional<std::string> default_model_id = std::nullopt;
  std::optional<std::string> secret_value = std::nullopt;
  std::optional<std::string> api_style = std::nullopt;
  std::optional<std::string> oauth_account_label = std::nullopt;
  std::optional<HeaderMap> headers = std::nullopt;
  std::optional<bool> supports_reasoning = std::nullopt;
  std::optional<std::vector<std::string>> supported_thinking_levels = std::nullopt;
  std::optional<uint32_t> context_window = std::nullopt;
  std::optional<uint32_t> max_output_tokens = std::nullopt;
  std::optional<double> temperature = std::nullopt;
  std::optional<bool> enabled = std::nullopt;

  bool operator==(const ProviderUpdateInput&) const = default;
};

// Record field lists for the strict reader (found by argument-dependent lookup), e.g.
// json::read_as<std::vector<ModelBinding>>(value).
const json::RecordFields<ModelBinding>& json_record_fields(const ModelBinding*);
const json::RecordFields<DiscoveredModelInput>& json_record_fields(const DiscoveredModelInput*);
const json::RecordFields<ProviderCreateInput>& json_record_fields(const ProviderCreateInput*);
const json::RecordFields<ProviderUpdateInput>& json_record_fields(const ProviderUpdateInput*);

// ---- Readers (texts without a position suffix).
Result<ModelBinding> read_model_binding(const json::Value& v);
// Every element must read, else the whole list fails.
Result<std::vector<ModelBinding>> read_model_bindings(const json::Value& v);
// Null gives no list; anything but an array fails with "..., expected a sequence".
Result<std::optional<std::vector<ModelBinding>>> read_optional_model_bindings(const json::Value& v);
Result<DiscoveredModelInput> read_discovered_model(const json::Value& v);
Result<std::vector<DiscoveredModelInput>> read_discovered_models(const json::Value& v);
Result<ProviderCreateInput> read_provider_create_input(const json::Value& v);
Result<ProviderUpdateInput> read_provider_update_input(const json::Value& v);

// ---- Writers.
json::Value to_json(const ModelBinding& b);
json::Value to_json(const std::vector<ModelBinding>& list);
json::Value to_json(const ProviderPublic& p);
json::Value to_json(const std::vector<ProviderPublic>& list);
json::Value to_json(const ModelCatalogItem& m);
json::Value to_json(const std::vector<ModelCatalogItem>& list);

}  // namespace providers::model

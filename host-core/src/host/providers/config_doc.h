// The provider configuration document: the JSON object kept in a provider row's `config_json`,
// holding what has no column of its own.
//
//   compatibility.supportsReasoning        boolean
//   compatibility.supportedThinkingLevels  normalised thinking levels, never empty
//   limits.contextWindow                   integer 1 to 4294967295
//   limits.maxOutputTokens                 integer 1 to 4294967295
//   limits.temperature                     number greater than 0
//   models                                 normalised model bindings (providers/model_bindings.h)
//   headers                                header name to value, both strings
//   userAgent                              string, older documents only; read as a User-Agent
//                                          header, removed whenever headers are written
//   oauth.accountLabel                     non-empty string
//
// Members not listed are kept: every writer parses the whole object, changes only its own
// members and writes the whole object back. The stored text is compact JSON with the members of
// every object, nested ones too, in ascending byte order of their names.
//
// Writers fail with "provider config_json is invalid: <reader message>" for a text that is not
// JSON, "provider config_json must be a JSON object" for another root, and
// "provider config_json.<member> must be a JSON object" for a member of the wrong kind; header
// rules fail with their "HEADERS_INVALID: ..." texts. A failing writer leaves its input as it
// was. Read-backs never fail: what cannot be read is no value. They have a text form and a form
// over a ParsedConfig with identical results, so a row is parsed once.
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"
#include "providers/parsed_config.h"
#include "providers/records.h"

namespace providers::credentials {

using model::HeaderMap;

// The configuration values of a provider input; absent means "not given".
struct ConfigOverrides {
  std::optional<bool> supports_reasoning = std::nullopt;
  std::optional<std::vector<std::string>> thinking_levels =
      std::nullopt;  // supportedThinkingLevels
  std::optional<std::vector<model::ModelBinding>> models = std::nullopt;
  std::optional<uint32_t> context_window = std::nullopt;
  std::optional<uint32_t> max_output_tokens = std::nullopt;
  std::optional<double> temperature = std::nullopt;

  bool any() const {
    return supports_reasoning || thinking_levels || models || context_window || max_output_tokens ||
           temperature;
  }
};

// The document of a new provider, from an empty object: the reasoning flag when given; the
// thinking levels when at least one survives normalisation; the normalised bindings when given
// (possibly an empty array); a context window or output limit when given and not 0; a
// temperature when finite and greater than 0. Only absent values give "{}". Cannot fail.
std::string build_provider_config_json(const ConfigOverrides& values);

// An update of the stored document: nothing (and the stored text is not parsed) when no value
// is given. Otherwise, in order: the reasoning flag set (never removed); thinking levels that
// survive normalisation replace the stored ones, else the stored ones are removed (leaving
// `compatibility`, possibly empty); bindings replace `models`; a limit of 0 (temperature: 0 or
// less, or not finite) removes it, another value replaces it.
Result<std::optional<std::string>> merge_provider_config_overrides(std::string_view stored,
                                                                   const ConfigOverrides& values);

// Sets `oauth.accountLabel` to a non-empty label exactly as given, or removes it for an empty
// one; `oauth` is created when absent and stays, possibly empty.
Result<std::string> config_with_oauth_account_label(std::string_view doc, std::string_view label);

// Removes `userAgent`, normalises the map (validation::normalize_headers_input, whose failure
// fails the call) and sets `headers` to the result, or removes `headers` when it is empty.
Result<std::string> config_with_headers(std::string_view doc, const HeaderMap& headers);

// Sets (with a value) or removes (without) the member `name` of `limits`, creating `limits` in
// both cases when absent.
Result<std::string> config_with_limit(std::string_view doc, std::string_view name,
                                      const std::optional<json::Value>& value);

// The document as a JSON object, or the invalid / not-an-object failure.
Result<json::Value> ensure_config_object(std::string_view doc);

// The parsed document (any JSON value), or nothing when the text is not JSON.
std::optional<json::Value> config_value(std::string_view doc);

// The headers to show: the string members of `headers`, plus a "User-Agent" header from a
// string `userAgent` when no header is named user-agent in any ASCII letter case, cleaned by
// validation::storable_headers; none when empty.
std::optional<HeaderMap> config_headers(std::string_view doc);
std::optional<HeaderMap> config_headers(const ParsedConfig& doc);

// `compatibility.supportsReasoning` when it is a boolean.
std::optional<bool> config_reasoning_override(std::string_view doc);
std::optional<bool> config_reasoning_override(const ParsedConfig& doc);

// `oauth.accountLabel` when it is a non-empty string.
std::optional<std::string> config_oauth_account_label(std::string_view doc);
std::optional<std::string> config_oauth_account_label(const ParsedConfig& doc);

// Cleans the headers of an incoming provider entity in place: when `headers` is an object with
// at least one string member, those members pass through validation::storable_headers and the
// result replaces `headers` (members that were not strings go with it), or removes it when
// empty. Otherwise the entity is left as it is.
void retain_storable_headers(json::Value& entity);

}  // namespace providers::credentials

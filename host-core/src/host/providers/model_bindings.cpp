#include "providers/model_bindings.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "json/params.h"
#include "json/writer.h"
#include "providers/config_doc.h"
#include "providers/validation.h"
#include "text/case.h"
#include "text/whitespace.h"

namespace providers::catalog {

namespace {

using json::Value;

// Sources are normally stored already normalised; those are kept without a copy.
void normalize_source_in_place(std::optional<std::string>& s) {
  if (!s || *s == "user" || *s == "catalog") return;
  s = normalize_model_limit_source(*s);
}

// Keeps the text when it has nothing to trim, so a stored (already trimmed) value is not copied.
void trim_in_place(std::string& s) {
  const std::string_view t = text::trim(s);
  if (t.size() != s.size()) s = std::string(t);
}

// The default level a binding keeps for its normalised levels; a stored value that is already
// the answer is left in place.
void normalize_default_level_in_place(std::optional<std::string>& given,
                                      const std::vector<std::string>& levels) {
  if (levels.empty()) {
    given.reset();
    return;
  }
  if (given) {
    const std::string_view t = text::trim(*given);
    if (t == "omit") {
      const bool beyond_off = std::any_of(levels.begin(), levels.end(),
                                          [](const std::string& l) { return l != "off"; });
      given = beyond_off ? std::string("omit") : levels.front();
      return;
    }
    if (std::find(levels.begin(), levels.end(), t) != levels.end()) {
      trim_in_place(*given);
      return;
    }
  }
  given = levels.front();
}

void normalize_binding_in_place(ModelBinding& b) {
  trim_in_place(b.id);
  if (!validation::is_normal_thinking_levels(b.thinking_levels)) {
    b.thinking_levels = validation::normalize_thinking_levels(b.thinking_levels);
  }
  if (b.thinking_protocol && *b.thinking_protocol != "adaptive" &&
      *b.thinking_protocol != "legacy") {
    b.thinking_protocol.reset();
  }
  normalize_default_level_in_place(b.default_thinking_level, b.thinking_levels);
  if (b.alias) {
    trim_in_place(*b.alias);
    if (b.alias->empty()) b.alias.reset();
  }
  normalize_source_in_place(b.context_window_source);
  normalize_source_in_place(b.max_tokens_source);
  normalize_source_in_place(b.thinking_levels_source);
  normalize_source_in_place(b.default_thinking_level_source);
  normalize_source_in_place(b.thinking_protocol_source);
  if (b.context_window == 0) b.context_window = kDefaultContextWindow;
  if (b.max_tokens == 0) b.max_tokens = kDefaultMaxTokens;
}

// The default model id when the caller gave none: the document's root string `modelId`.
std::optional<std::string> document_model_id(const ParsedConfig& doc) {
  const Value* root = doc.object();
  const Value* id = root ? json::member(*root, "modelId") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

StoredModelBindings decode_stored_models(std::string_view doc) {
  return decode_stored_models(ParsedConfig(doc));
}

StoredModelBindings decode_stored_models(const ParsedConfig& doc) {
  if (const Error* e = doc.error()) {
    return stored::Invalid{"config_json is not valid JSON: " + e->message};
  }
  const Value* root = doc.object();
  if (!root) return stored::Invalid{"config_json root must be an object"};
  const Value* models = json::member(*root, "models");
  if (!models) return stored::Missing{};
  if (!models->is_array()) return stored::NotArray{};
  stored::Decoded out;
  out.bindings.reserve(models->size());
  for (size_t i = 0; i < models->size(); ++i) {
    auto binding = model::read_model_binding((*models)[i]);
    if (!binding) {
      out.issues.push_back({i, binding.error().message});
    } else if (text::is_blank(binding->id)) {
      out.issues.push_back({i, "model binding id must be a non-empty string"});
    } else {
      out.bindings.push_back(std::move(*binding));
    }
  }
  return out;
}

std::vector<ModelBinding> legacy_model_binding(std::optional<std::string_view> default_model_id) {
  if (!default_model_id) return {};
  const std::string_view id = text::trim(*default_model_id);
  if (id.empty()) return {};
  ModelBinding b;
  b.id = std::string(id);
  b.context_window = kDefaultContextWindow;
  b.max_tokens = kDefaultMaxTokens;
  return {std::move(b)};
}

std::vector<ModelBinding> config_model_bindings(std::string_view doc,
                                                std::optional<std::string_view> default_model_id,
                                                std::string_view provider_id) {
  return config_model_bindings(ParsedConfig(doc), default_model_id, provider_id);
}

std::vector<ModelBinding> config_model_bindings(const ParsedConfig& doc,
                                                std::optional<std::string_view> default_model_id,
                                                std::string_view provider_id) {
  std::optional<std::string> fallback_id;
  if (default_model_id) {
    fallback_id.emplace(*default_model_id);
  } else {
    fallback_id = document_model_id(doc);
  }
  const auto legacy = [&] { return legacy_model_binding(fallback_id); };

  StoredModelBindings decoded = decode_stored_models(doc);
  if (std::holds_alternative<stored::Missing>(decoded)) return legacy();
  if (const auto* invalid = std::get_if<stored::Invalid>(&decoded)) {
    spdlog::warn(
        "invalid provider config_json; reading the legacy binding provider_id={} reason={}",
        provider_id, invalid->message);
    return legacy();
  }
  if (std::holds_alternative<stored::NotArray>(decoded)) {
    spdlog::warn("config_json.models is not an array; reading the legacy binding provider_id={}",
                 provider_id);
    return legacy();
  }
  auto& list = std::get<stored::Decoded>(decoded);
  for (const auto& issue : list.issues) {
    spdlog::warn("skipping an unreadable model binding provider_id={} index={} reason={}",
                 provider_id, issue.index, issue.message);
  }
  std::vector<ModelBinding> bindings = normalize_model_bindings(std::move(list.bindings));
  if (bindings.empty()) return legacy();
  return bindings;
}

ModelBinding normalize_model_binding(ModelBinding b) {
  normalize_binding_in_place(b);
  return b;
}

std::vector<ModelBinding> normalize_model_bindings(std::vector<ModelBinding> bindings) {
  // In place: stored bindings are normally already normal, so most fields stay untouched.
  for (auto& b : bindings) normalize_binding_in_place(b);
  std::erase_if(bindings, [](const ModelBinding& b) { return b.id.empty(); });
  return bindings;
}

std::optional<std::string> normalize_model_limit_source(std::optional<std::string_view> source) {
  if (!source) return std::nullopt;
  std::string s = text::to_lower_ascii(text::trim(*source));
  if (s == "user" || s == "catalog") return s;
  return std::nullopt;
}

Result<std::string> config_with_model_bindings(std::string_view doc,
                                               const std::vector<ModelBinding>& bindings) {
  auto obj = credentials::ensure_config_object(doc);
  if (!obj) return fail(std::move(obj.error()));
  (*obj)["models"] = model::to_json(normalize_model_bindings(bindings));
  return json::to_compact(*obj);
}

std::optional<std::vector<std::string>> config_thinking_levels_override(std::string_view doc) {
  return config_thinking_levels_override(ParsedConfig(doc));
}

std::optional<std::vector<std::string>> config_thinking_levels_override(const ParsedConfig& doc) {
  const Value* root = doc.object();
  const Value* compat = root ? json::member(*root, "compatibility") : nullptr;
  const Value* levels = compat ? json::member(*compat, "supportedThinkingLevels") : nullptr;
  if (!levels || !levels->is_array()) return std::nullopt;
  std::vector<std::string> strings;
  for (const auto& v : *levels) {
    if (v.is_string()) strings.push_back(v.get<std::string>());
  }
  auto normalized = validation::normalize_thinking_levels(strings);
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

Status ensure_model_bindings_update_safe(std::string_view doc) {
  StoredModelBindings decoded = decode_stored_models(doc);
  std::string reason;
  if (const auto* invalid = std::get_if<stored::Invalid>(&decoded)) {
    reason = invalid->message;
  } else if (std::holds_alternative<stored::NotArray>(decoded)) {
    reason = "config_json.models is not an array";
  } else if (const auto* list = std::get_if<stored::Decoded>(&decoded);
             list && !list->issues.empty()) {
    for (const auto& issue : list->issues) {
      if (!reason.empty()) reason += "; ";
      reason += fmt::format("index {}: {}", issue.index, issue.message);
    }
  } else {
    return {};
  }
  return fail("MODEL_BINDINGS_DEGRADED", reason);
}

}  // namespace providers::catalog

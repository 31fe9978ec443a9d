#include "providers/config_doc.h"

#include <cmath>
#include <utility>

#include "json/params.h"
#include "json/writer.h"
#include "providers/model_bindings.h"
#include "providers/validation.h"
#include "text/case.h"

namespace providers::credentials {

namespace {

using json::Value;

// The object member `key` of `obj`, created empty when absent; another kind fails with
// "provider config_json.<key> must be a JSON object".
Result<Value*> object_member(Value& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) it = obj.emplace(key, Value::object()).first;
  if (!it->is_object()) {
    return fail_text(std::string("provider config_json.") + key + " must be a JSON object");
  }
  return &*it;
}

bool is_positive_finite(double d) { return std::isfinite(d) && d > 0; }

Status set_limit(Value& obj, std::string_view name, const std::optional<Value>& value) {
  auto limits = object_member(obj, "limits");
  if (!limits) return fail(std::move(limits.error()));
  if (value) {
    (**limits)[std::string(name)] = *value;
  } else {
    (*limits)->erase(std::string(name));
  }
  return {};
}

// The `limits` value an update stores for a given limit; none (remove it) for 0, and for a
// temperature that is not finite and above 0.
std::optional<Value> u32_limit_value(uint32_t n) {
  return n == 0 ? std::nullopt : std::optional<Value>(static_cast<uint64_t>(n));
}
std::optional<Value> temperature_value(double t) {
  return is_positive_finite(t) ? std::optional<Value>(t) : std::nullopt;
}

// The string members of an object, by name.
HeaderMap string_members(const Value& obj) {
  HeaderMap out;
  for (const auto& [name, value] : obj.items()) {
    if (value.is_string()) out.insert_or_assign(name, value.get<std::string>());
  }
  return out;
}

Value header_object(const HeaderMap& headers) {
  Value out = Value::object();
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

}  // namespace

Result<Value> ensure_config_object(std::string_view doc) {
  auto v = json::parse(doc);
  if (!v) return fail_text("provider config_json is invalid: " + v.error().message);
  if (!v->is_object()) return fail_text("provider config_json must be a JSON object");
  return std::move(*v);
}

std::optional<Value> config_value(std::string_view doc) {
  auto v = json::parse(doc);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::string build_provider_config_json(const ConfigOverrides& values) {
  Value obj = Value::object();
  if (values.supports_reasoning) {
    obj["compatibility"]["supportsReasoning"] = *values.supports_reasoning;
  }
  if (values.thinking_levels) {
    auto levels = validation::normalize_thinking_levels(*values.thinking_levels);
    if (!levels.empty()) obj["compatibility"]["supportedThinkingLevels"] = levels;
  }
  if (values.models) {
    obj["models"] = model::to_json(catalog::normalize_model_bindings(*values.models));
  }
  if (values.context_window && *values.context_window != 0) {
    obj["limits"]["contextWindow"] = static_cast<uint64_t>(*values.context_window);
  }
  if (values.max_output_tokens && *values.max_output_tokens != 0) {
    obj["limits"]["maxOutputTokens"] = static_cast<uint64_t>(*values.max_output_tokens);
  }
  if (values.temperature && is_positive_finite(*values.temperature)) {
    obj["limits"]["temperature"] = *values.temperature;
  }
  return json::to_compact(obj);
}

Result<std::optional<std::string>> merge_provider_config_overrides(std::string_view stored,
                                                                   const ConfigOverrides& values) {
  if (!values.any()) return std::optional<std::string>();
  // Each step changes only its own members, so applying them all to one parsed object gives
  // the same text (and the same first failure) as a parse and write per step.
  auto obj = ensure_config_object(stored);
  if (!obj) return fail(std::move(obj.error()));
  if (values.supports_reasoning) {
    auto compat = object_member(*obj, "compatibility");
    if (!compat) return fail(std::move(compat.error()));
    (**compat)["supportsReasoning"] = *values.supports_reasoning;
  }
  if (values.thinking_levels) {
    auto compat = object_member(*obj, "compatibility");
    if (!compat) return fail(std::move(compat.error()));
    auto levels = validation::normalize_thinking_levels(*values.thinking_levels);
    if (levels.empty()) {
      (*compat)->erase("supportedThinkingLevels");
    } else {
      (**compat)["supportedThinkingLevels"] = levels;
    }
  }
  if (values.models) {
    (*obj)["models"] = model::to_json(catalog::normalize_model_bindings(*values.models));
  }
  if (values.context_window) {
    if (auto s = set_limit(*obj, "contextWindow", u32_limit_value(*values.context_window)); !s) {
      return fail(std::move(s.error()));
    }
  }
  if (values.max_output_tokens) {
    if (auto s = set_limit(*obj, "maxOutputTokens", u32_limit_value(*values.max_output_tokens));
        !s) {
      return fail(std::move(s.error()));
    }
  }
  if (values.temperature) {
    if (auto s = set_limit(*obj, "temperature", temperature_value(*values.temperature)); !s) {
      return fail(std::move(s.error()));
    }
  }
  return std::optional<std::string>(json::to_compact(*obj));
}

Result<std::string> config_with_limit(std::string_view doc, std::string_view name,
                                      const std::optional<Value>& value) {
  auto obj = ensure_config_object(doc);
  if (!obj) return fail(std::move(obj.error()));
  TRY(set_limit(*obj, name, value));
  return json::to_compact(*obj);
}

Result<std::string> config_with_oauth_account_label(std::string_view doc, std::string_view label) {
  auto obj = ensure_config_object(doc);
  if (!obj) return fail(std::move(obj.error()));
  auto oauth = object_member(*obj, "oauth");
  if (!oauth) return fail(std::move(oauth.error()));
  if (label.empty()) {
    (*oauth)->erase("accountLabel");
  } else {
    (**oauth)["accountLabel"] = std::string(label);
  }
  return json::to_compact(*obj);
}

Result<std::string> config_with_headers(std::string_view doc, const HeaderMap& headers) {
  auto obj = ensure_config_object(doc);
  if (!obj) return fail(std::move(obj.error()));
  obj->erase("userAgent");
  auto normalized = validation::normalize_headers_input(headers);
  if (!normalized) return fail(std::move(normalized.error()));
  if (normalized->empty()) {
    obj->erase("headers");
  } else {
    (*obj)["headers"] = header_object(*normalized);
  }
  return json::to_compact(*obj);
}

std::optional<HeaderMap> config_headers(std::string_view doc) {
  return config_headers(ParsedConfig(doc));
}

std::optional<HeaderMap> config_headers(const ParsedConfig& doc) {
  const Value* root = doc.object();
  if (!root) return std::nullopt;
  HeaderMap raw;
  if (const Value* headers = json::member(*root, "headers"); headers && headers->is_object()) {
    raw = string_members(*headers);
  }
  if (const Value* ua = json::member(*root, "userAgent"); ua && ua->is_string()) {
    bool named = false;
    for (const auto& [name, value] : raw) {
      named = named || text::equals_ignore_ascii_case(name, "user-agent");
    }
    if (!named) raw.insert_or_assign("User-Agent", ua->get<std::string>());
  }
  HeaderMap kept = validation::storable_headers(raw);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<bool> config_reasoning_override(std::string_view doc) {
  return config_reasoning_override(ParsedConfig(doc));
}

std::optional<bool> config_reasoning_override(const ParsedConfig& doc) {
  const Value* root = doc.object();
  const Value* compat = root ? json::member(*root, "compatibility") : nullptr;
  const Value* flag = compat ? json::member(*compat, "supportsReasoning") : nullptr;
  if (!flag || !flag->is_boolean()) return std::nullopt;
  return flag->get<bool>();
}

std::optional<std::string> config_oauth_account_label(std::string_view doc) {
  return config_oauth_account_label(ParsedConfig(doc));
}

std::optional<std::string> config_oauth_account_label(const ParsedConfig& doc) {
  const Value* root = doc.object();
  const Value* oauth = root ? json::member(*root, "oauth") : nullptr;
  const Value* label = oauth ? json::member(*oauth, "accountLabel") : nullptr;
  if (!label || !label->is_string() || label->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return label->get<std::string>();
}

void retain_storable_headers(Value& entity) {
  if (!entity.is_object()) return;
  auto it = entity.find("headers");
  if (it == entity.end() || !it->is_object()) return;
  const HeaderMap raw = string_members(*it);
  if (raw.empty()) return;
  const HeaderMap kept = validation::storable_headers(raw);
  if (kept.empty()) {
    entity.erase(it);
  } else {
    *it = header_object(kept);
  }
}

}  // namespace providers::credentials

#include "providers/records.h"

namespace providers::model {

namespace {

using json::Value;

template <class T>
Result<T> read_value(const Value& v) {
  return json::read_as<T>(v);
}

void put_optional(Value& obj, const char* key, const std::optional<std::string>& v) {
  if (v) obj[key] = *v;
}
void put_optional(Value& obj, const char* key, const std::optional<bool>& v) {
  if (v) obj[key] = *v;
}
void put_optional(Value& obj, const char* key, const std::optional<uint32_t>& v) {
  if (v) obj[key] = static_cast<uint64_t>(*v);
}
void put_nullable(Value& obj, const char* key, const std::optional<std::string>& v) {
  obj[key] = v ? Value(*v) : Value(nullptr);
}

Value string_array(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

template <class T>
Value array_of(const std::vector<T>& list) {
  Value out = Value::array();
  for (const auto& item : list) out.push_back(to_json(item));
  return out;
}

}  // namespace

const json::RecordFields<ModelBinding>& json_record_fields(const ModelBinding*) {
  using B = ModelBinding;
  static const json::RecordFields<B> record_fields(
      "ModelBinding",
      {json::required("id", &B::id), json::optional("alias", &B::alias),
       json::optional("contextWindowSource", &B::context_window_source),
       json::optional("maxTokensSource", &B::max_tokens_source),
       json::defaulted("contextWindow", &B::context_window),
       json::defaulted("maxTokens", &B::max_tokens),
       json::defaulted("thinkingLevels", &B::thinking_levels),
       json::optional("defaultThinkingLevel", &B::default_thinking_level),
       json::optional("thinkingProtocol", &B::thinking_protocol),
       json::optional("thinkingLevelsSource", &B::thinking_levels_source),
       json::optional("defaultThinkingLevelSource", &B::default_thinking_level_source),
       json::optional("thinkingProtocolSource", &B::thinking_protocol_source),
       json::optional("supportsImages", &B::supports_images),
       json::optional("supportsDocuments", &B::supports_documents),
       json::optional("availableForSubagents", &B::available_for_subagents),
       json::optional("nativeWebSearch", &B::native_web_search)},
      {.allow_array = true, .array_defaults = true});
  return record_fields;
}

const json::RecordFields<DiscoveredModelInput>& json_record_fields(const DiscoveredModelInput*) {
  using D = DiscoveredModelInput;
  static const json::RecordFields<D> record_fields(
      "DiscoveredModelInput",
      {json::required("modelId", &D::model_id), json::required("displayName", &D::display_name),
       json::defaulted("capabilities", &D::capabilities),
       json::optional("contextWindow", &D::context_window)},
      {.allow_array = true, .array_defaults = true});
  return record_fields;
}

const json::RecordFields<ProviderCreateInput>& json_record_fields(const ProviderCreateInput*) {
  using C = ProviderCreateInput;
  static const json::RecordFields<C> record_fields(
      "ProviderCreateInput",
      {json::required("name", &C::name), json::optional("vendorKey", &C::vendor_key),
       json::optional("type", &C::type), json::optional("protocol", &C::protocol),
       json::optional("baseUrl", &C::base_url), json::optional("authKind", &C::auth_kind),
       json::optional("models", &C::models), json::optional("defaultModelId", &C::default_model_id),
       json::optional("secretValue", &C::secret_value), json::optional("apiStyle", &C::api_style),
       json::optional("oauthAccountLabel", &C::oauth_account_label),
       json::optional("headers", &C::headers),
       json::optional("supportsReasoning", &C::supports_reasoning),
       json::optional("supportedThinkingLevels", &C::supported_thinking_levels),
       json::optional("contextWindow", &C::context_window),
       json::optional("maxOutputTokens", &C::max_output_tokens),
       json::optional("temperature", &C::temperature)},
      {.allow_array = true, .array_defaults = true});
  return record_fields;
}

const json::RecordFields<ProviderUpdateInput>& json_record_fields(const ProviderUpdateInput*) {
  using U = ProviderUpdateInput;
  static const json::RecordFields<U> record_fields(
      "ProviderUpdateInput",
      {json::required("id", &U::id), json::optional("name", &U::name),
       json::optional("vendorKey", &U::vendor_key), json::optional("type", &U::type),
       json::optional("protocol", &U::protocol), json::optional("baseUrl", &U::base_url),
       json::optional("authKind", &U::auth_kind), json::optional("models", &U::models),
       json::optional("defaultModelId", &U::default_model_id),
       json::optional("secretValue", &U::secret_value), json::optional("apiStyle", &U::api_style),
       json::optional("oauthAccountLabel", &U::oauth_account_label),
       json::optional("headers", &U::headers),
       json::optional("supportsReasoning", &U::supports_reasoning),
       json::optional("supportedThinkingLevels", &U::supported_thinking_levels),
       json::optional("contextWindow", &U::context_window),
       json::optional("maxOutputTokens", &U::max_output_tokens),
       json::optional("temperature", &U::temperature), json::optional("enabled", &U::enabled)},
      {.allow_array = true, .array_defaults = true});
  return record_fields;
}

Result<ModelBinding> read_model_binding(const Value& v) { return read_value<ModelBinding>(v); }
Result<std::vector<ModelBinding>> read_model_bindings(const Value& v) {
  return read_value<std::vector<ModelBinding>>(v);
}
Result<std::optional<std::vector<ModelBinding>>> read_optional_model_bindings(const Value& v) {
  return read_value<std::optional<std::vector<ModelBinding>>>(v);
}
Result<DiscoveredModelInput> read_discovered_model(const Value& v) {
  return read_value<DiscoveredModelInput>(v);
}
Result<std::vector<DiscoveredModelInput>> read_discovered_models(const Value& v) {
  return read_value<std::vector<DiscoveredModelInput>>(v);
}
Result<ProviderCreateInput> read_provider_create_input(const Value& v) {
  return read_value<ProviderCreateInput>(v);
}
Result<ProviderUpdateInput> read_provider_update_input(const Value& v) {
  return read_value<ProviderUpdateInput>(v);
}

Value to_json(const ModelBinding& b) {
  Value o = Value::object();
  o["id"] = b.id;
  put_optional(o, "alias", b.alias);
  put_optional(o, "contextWindowSource", b.context_window_source);
  put_optional(o, "maxTokensSource", b.max_tokens_source);
  o["contextWindow"] = static_cast<uint64_t>(b.context_window);
  o["maxTokens"] = static_cast<uint64_t>(b.max_tokens);
  o["thinkingLevels"] = string_array(b.thinking_levels);
  put_nullable(o, "defaultThinkingLevel", b.default_thinking_level);
  put_optional(o, "thinkingProtocol", b.thinking_protocol);
  put_optional(o, "thinkingLevelsSource", b.thinking_levels_source);
  put_optional(o, "defaultThinkingLevelSource", b.default_thinking_level_source);
  put_optional(o, "thinkingProtocolSource", b.thinking_protocol_source);
  put_optional(o, "supportsImages", b.supports_images);
  put_optional(o, "supportsDocuments", b.supports_documents);
  put_optional(o, "availableForSubagents", b.available_for_subagents);
  put_optional(o, "nativeWebSearch", b.native_web_search);
  return o;
}

Value to_json(const std::vector<ModelBinding>& list) { return array_of(list); }

Value to_json(const ProviderPublic& p) {
  Value o = Value::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["vendorKey"] = p.vendor_key;
  o["type"] = p.type;
  o["protocol"] = p.protocol;
  o["enabled"] = p.enabled;
  put_nullable(o, "baseUrl", p.base_url);
  o["authKind"] = p.auth_kind;
  o["hasSecret"] = p.has_secret;
  o["hasOauth"] = p.has_oauth;
  put_optional(o, "oauthAccountLabel", p.oauth_account_label);
  if (p.headers) {
    Value h = Value::object();
    for (const auto& [name, value] : *p.headers) h[name] = value;
    o["headers"] = std::move(h);
  }
  o["models"] = to_json(p.models);
  put_nullable(o, "defaultModelId", p.default_model_id);
  put_nullable(o, "apiStyle", p.api_style);
  put_optional(o, "supportsReasoning", p.supports_reasoning);
  if (p.supported_thinking_levels) {
    o["supportedThinkingLevels"] = string_array(*p.supported_thinking_levels);
  }
  put_optional(o, "contextWindow", p.context_window);
  put_optional(o, "maxOutputTokens", p.max_output_tokens);
  if (p.temperature) o["temperature"] = *p.temperature;
  put_optional(o, "ownerPluginId", p.owner_plugin_id);
  o["createdAt"] = p.created_at;
  o["updatedAt"] = p.updated_at;
  return o;
}

Value to_json(const std::vector<ProviderPublic>& list) { return array_of(list); }

Value to_json(const ModelCatalogItem& m) {
  Value o = Value::object();
  o["providerId"] = m.provider_id;
  o["modelId"] = m.model_id;
  o["displayName"] = m.display_name;
  o["source"] = m.source;
  o["capabilities"] = string_array(m.capabilities);
  put_optional(o, "contextWindow", m.context_window);
  return o;
}

Value to_json(const std::vector<ModelCatalogItem>& list) { return array_of(list); }

}  // namespace providers::model

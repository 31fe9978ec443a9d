#include "providers/records.h"

#include <string_view>
#include <type_traits>

namespace providers::model {

namespace {

using json::Value;

template <class T>
Result<T> read_value(const Value& v) {
  return json::read_as<T>(v);
}

Value string_array(const std::vector<std::string>& list) {
  Value out = Value::array();
  out.get_ref<Value::array_t&>().reserve(list.size());
  for (const auto& s : list) out.push_back(s);
  return out;
}

// An object built by appending members in ascending key order (byte order, as the map keeps
// them); a member out of order is still placed correctly, only more slowly.
class SortedObject {
 public:
  SortedObject() : value_(Value::object()), map_(value_.get_ref<Value::object_t&>()) {}

  void put(std::string_view key, Value v) { map_.emplace_hint(map_.end(), key, std::move(v)); }
  template <class T>
  void optional(std::string_view key, const std::optional<T>& v) {
    if (!v) return;
    if constexpr (std::is_same_v<T, uint32_t>) {
      put(key, static_cast<uint64_t>(*v));
    } else {
      put(key, *v);
    }
  }
  void nullable(std::string_view key, const std::optional<std::string>& v) {
    put(key, v ? Value(*v) : Value(nullptr));
  }
  Value take() { return std::move(value_); }

 private:
  Value value_;
  Value::object_t& map_;
};

template <class T>
Value array_of(const std::vector<T>& list) {
  Value out = Value::array();
  out.get_ref<Value::array_t&>().reserve(list.size());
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

// The writers below add members in ascending key order at the end of the object's map, so each
// insertion is constant time instead of a search (a provider listing writes thousands).
Value to_json(const ModelBinding& b) {
  SortedObject o;
  o.optional("alias", b.alias);
  o.optional("availableForSubagents", b.available_for_subagents);
  o.put("contextWindow", static_cast<uint64_t>(b.context_window));
  o.optional("contextWindowSource", b.context_window_source);
  o.nullable("defaultThinkingLevel", b.default_thinking_level);
  o.optional("defaultThinkingLevelSource", b.default_thinking_level_source);
  o.put("id", b.id);
  o.put("maxTokens", static_cast<uint64_t>(b.max_tokens));
  o.optional("maxTokensSource", b.max_tokens_source);
  o.optional("nativeWebSearch", b.native_web_search);
  o.optional("supportsDocuments", b.supports_documents);
  o.optional("supportsImages", b.supports_images);
  o.put("thinkingLevels", string_array(b.thinking_levels));
  o.optional("thinkingLevelsSource", b.thinking_levels_source);
  o.optional("thinkingProtocol", b.thinking_protocol);
  o.optional("thinkingProtocolSource", b.thinking_protocol_source);
  return o.take();
}

Value to_json(const std::vector<ModelBinding>& list) { return array_of(list); }

Value to_json(const ProviderPublic& p) {
  SortedObject o;
  o.nullable("apiStyle", p.api_style);
  o.put("authKind", p.auth_kind);
  o.nullable("baseUrl", p.base_url);
  o.optional("contextWindow", p.context_window);
  o.put("createdAt", p.created_at);
  o.nullable("defaultModelId", p.default_model_id);
  o.put("enabled", p.enabled);
  o.put("hasOauth", p.has_oauth);
  o.put("hasSecret", p.has_secret);
  if (p.headers) {
    SortedObject h;
    for (const auto& [name, value] : *p.headers) h.put(name, value);
    o.put("headers", h.take());
  }
  o.put("id", p.id);
  o.optional("maxOutputTokens", p.max_output_tokens);
  o.put("models", to_json(p.models));
  o.put("name", p.name);
  o.optional("oauthAccountLabel", p.oauth_account_label);
  o.optional("ownerPluginId", p.owner_plugin_id);
  o.put("protocol", p.protocol);
  if (p.supported_thinking_levels) {
    o.put("supportedThinkingLevels", string_array(*p.supported_thinking_levels));
  }
  o.optional("supportsReasoning", p.supports_reasoning);
  if (p.temperature) o.put("temperature", *p.temperature);
  o.put("type", p.type);
  o.put("updatedAt", p.updated_at);
  o.put("vendorKey", p.vendor_key);
  return o.take();
}

Value to_json(const std::vector<ProviderPublic>& list) { return array_of(list); }

Value to_json(const ModelCatalogItem& m) {
  SortedObject o;
  o.put("capabilities", string_array(m.capabilities));
  o.optional("contextWindow", m.context_window);
  o.put("displayName", m.display_name);
  o.put("modelId", m.model_id);
  o.put("providerId", m.provider_id);
  o.put("source", m.source);
  return o.take();
}

Value to_json(const std::vector<ModelCatalogItem>& list) { return array_of(list); }

}  // namespace providers::model

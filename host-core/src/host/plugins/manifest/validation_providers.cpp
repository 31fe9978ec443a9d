// The providers kind of the contribution check: model providers a plug-in declares.
#include <algorithm>

#include "plugins/manifest/provider_validation.h"
#include "plugins/manifest/validation.h"
#include "plugins/manifest/validation_kinds.h"
#include "plugins/provider_kinds.h"
#include "text/whitespace.h"

namespace plugins::validation::detail {

namespace {

constexpr size_t kMaxProviders = 8;
constexpr size_t kMaxModels = 64;
constexpr size_t kMaxModelIdBytes = 256;

Status check_models(const std::string& id, const json::Value& entry) {
  const json::Value* models = member(entry, "models");
  if (!models) return invalid("provider " + id + " requires models");
  auto list = array_of(*models, "contributes.providers.models");
  if (!list) return std::unexpected(std::move(list.error()));
  if ((*list)->empty() || (*list)->size() > kMaxModels) {
    return invalid("provider " + id + " declares 1 to 64 models");
  }
  std::vector<std::string_view> accepted;
  for (const json::Value& model : **list) {
    if (!model.is_object()) return invalid("provider " + id + " model entries must be objects");
    const std::string* raw_id = text_member(model, "id");
    const std::string_view model_id = raw_id ? text::trim(*raw_id) : std::string_view();
    if (!raw_id || model_id.empty() || model_id.size() > kMaxModelIdBytes) {
      return invalid("provider " + id + " has a model without a valid id");
    }
    const std::string named = "provider " + id + " model " + std::string(model_id);
    if (const json::Value* levels = member(model, "thinkingLevels");
        levels && (!levels->is_array() || !std::ranges::all_of(*levels, [](const json::Value& l) {
          return l.is_string();
        }))) {
      return invalid(named + " thinkingLevels must be an array of strings");
    }
    if (const json::Value* level = member(model, "defaultThinkingLevel");
        level && !level->is_string()) {
      return invalid(named + " defaultThinkingLevel must be a string");
    }
    if (std::ranges::find(accepted, model_id) != accepted.end()) {
      return invalid("provider " + id + " declares model " + std::string(model_id) + " twice");
    }
    accepted.push_back(model_id);
  }
  return {};
}

Status check_provider(const Context& ctx, const json::Value& entry,
                      std::vector<std::string>& accepted) {
  if (!entry.is_object()) return invalid("contributes.providers entry must be an object");
  const std::string* raw_id = text_member(entry, "id");
  if (!raw_id || !is_contrib_id(*raw_id)) {
    return invalid("provider declaration id is missing or invalid");
  }
  const std::string& id = *raw_id;
  if (std::ranges::find(accepted, id) != accepted.end()) {
    return invalid("duplicate provider declaration id " + id);
  }
  accepted.push_back(id);

  const std::string* name = text_member(entry, "name");
  if (!name || text::is_blank(*name)) return invalid("provider " + id + " requires a name");
  if (const json::Value* style = member(entry, "apiStyle")) {
    const std::string* text = style->get_ptr<const std::string*>();
    if (!text) return invalid("provider " + id + " apiStyle must be a string");
    if (!providers::is_known_api_style(*text)) {
      return invalid("provider " + id + " has unsupported apiStyle " + *text);
    }
  }
  const std::string* declared_kind = text_member(entry, "authKind");
  const std::string auth_kind = declared_kind ? *declared_kind : std::string("api_key");
  if (!providers::is_known_auth_kind(auth_kind)) {
    return invalid("provider " + id + " has unsupported authKind " + auth_kind);
  }
  if (auto s = provider_validation::validate_declared_provider_oauth(id, entry, auth_kind,
                                                                     ctx.permissions);
      !s) {
    return s;
  }
  if (const std::string* base_url = text_member(entry, "baseUrl");
      base_url && !base_url->starts_with("http://") && !base_url->starts_with("https://")) {
    return invalid("provider " + id + " baseUrl must be an http(s) URL");
  }
  return check_models(id, entry);
}

}  // namespace

Status check_providers(const Context& ctx, const json::Value& value) {
  auto entries = array_of(value, "contributes.providers");
  if (!entries) return std::unexpected(std::move(entries.error()));
  if ((*entries)->size() > kMaxProviders) {
    return invalid("contributes.providers allows at most 8 entries");
  }
  if ((*entries)->empty()) return {};
  if (auto s = require_permission(ctx.permissions, "provider.register", "contributes.providers");
      !s) {
    return s;
  }
  std::vector<std::string> accepted;
  for (const json::Value& entry : **entries) {
    if (auto s = check_provider(ctx, entry, accepted); !s) return s;
  }
  return {};
}

}  // namespace plugins::validation::detail

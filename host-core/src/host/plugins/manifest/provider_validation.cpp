#include "plugins/manifest/provider_validation.h"

#include "plugins/manifest/validation.h"
#include "text/chars.h"
#include "text/whitespace.h"

namespace plugins::provider_validation {

namespace {

constexpr size_t kLoginLabelMaxUnits = 128;

std::unexpected<Error> invalid(std::string_view provider_id, std::string_view rest) {
  std::string text = "provider ";
  text.append(provider_id).append(" ").append(rest);
  return fail("PLUGIN_INVALID", text);
}

}  // namespace

Status validate_declared_provider_oauth(std::string_view provider_id, const json::Value& entry,
                                        std::string_view auth_kind,
                                        const std::vector<std::string>& permissions) {
  const auto oauth = entry.find("oauth");
  const bool has_oauth = oauth != entry.end();
  if (auth_kind != "oauth") {
    if (has_oauth) return invalid(provider_id, "oauth metadata requires authKind oauth");
    return {};
  }
  if (auto s = validation::require_permission(permissions, "provider.oauth", "OAuth providers");
      !s) {
    return s;
  }
  const auto base_url = entry.find("baseUrl");
  if (base_url == entry.end() || !base_url->is_string()) {
    return invalid(provider_id, "requires baseUrl for OAuth");
  }
  if (!has_oauth) return {};
  if (!oauth->is_object()) return invalid(provider_id, "oauth must be an object");

  // The object's keys come in ascending byte order, so the first stranger met is the one named.
  for (auto it = oauth->begin(); it != oauth->end(); ++it) {
    if (it.key() != "isSubscription" && it.key() != "loginLabel") {
      return invalid(provider_id, "oauth has unsupported field " + it.key());
    }
  }
  if (const auto label = oauth->find("loginLabel"); label != oauth->end()) {
    const std::string* text = label->get_ptr<const std::string*>();
    if (!text || text::is_blank(*text) ||
        text::utf16_length(text::trim(*text)) > kLoginLabelMaxUnits) {
      return invalid(provider_id,
                     "oauth.loginLabel must be a non-empty string of at most 128 characters");
    }
  }
  if (const auto sub = oauth->find("isSubscription"); sub != oauth->end() && !sub->is_boolean()) {
    return invalid(provider_id, "oauth.isSubscription must be a boolean");
  }
  return {};
}

}  // namespace plugins::provider_validation

#include "providers/provider_secrets.h"

#include "db/providers.h"
#include "providers/validation.h"
#include "timestamps.h"

namespace providers::credentials {

namespace {
constexpr std::string_view kRefPrefix = "secret:provider:";
}

std::string api_key_ref(std::string_view provider_id) {
  std::string ref(kRefPrefix);
  ref.append(provider_id).append(":api_key");
  return ref;
}

std::string oauth_ref(std::string_view provider_id) {
  std::string ref(kRefPrefix);
  ref.append(provider_id).append(":oauth");
  return ref;
}

Result<std::optional<std::string>> get_secret_for_provider(db::model::Database& db,
                                                           const secrets::SecretStore& secrets,
                                                           std::string_view provider_id) {
  auto ref = db::providers::secret_ref(db, provider_id);
  if (!ref) return fail(std::move(ref.error()));
  if (!*ref) return std::optional<std::string>();
  auto value = secrets.get(**ref);
  if (!value) return fail(std::move(value.error()));
  if (!*value) return std::optional<std::string>();
  return std::optional<std::string>(validation::fold_fullwidth(**value));
}

Status upsert_secret_meta(db::model::Database& db, std::string_view secret_ref,
                          std::string_view provider_id, std::string_view backend) {
  return db::providers::upsert_secret_meta(db, secret_ref, provider_id, backend, db::now_ms());
}

}  // namespace providers::credentials

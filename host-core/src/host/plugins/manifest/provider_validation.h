// The sign-in rules of a model provider that a plug-in declares: how the authentication kind,
// the optional `oauth` block, the `baseUrl` and the "provider.oauth" permission fit together.
//
// Checked once per provider entry by the contribution check (plugins/manifest/validation.h),
// after the authentication kind has been found known and before `baseUrl` and `models` are
// examined, in this order:
//   1. kind other than "oauth": an `oauth` member (any value, null included) fails with
//      "provider <id> oauth metadata requires authKind oauth"; otherwise success;
//   2. the permissions must hold "provider.oauth" exactly, else
//      "OAuth providers require the provider.oauth permission";
//   3. `baseUrl` must be a text ("provider <id> requires baseUrl for OAuth"); its form is the
//      caller's to judge;
//   4. no `oauth` member: success;
//   5. `oauth` must be an object ("provider <id> oauth must be an object"), empty allowed;
//   6. its keys may only be `isSubscription` and `loginLabel`; the first other key in ascending
//      byte order is named ("provider <id> oauth has unsupported field <key>");
//   7. `loginLabel`, when present, is a non-blank text whose trimmed form has at most 128
//      UTF-16 code units ("provider <id> oauth.loginLabel must be a non-empty string of at most
//      128 characters");
//   8. `isSubscription`, when present, is a boolean ("provider <id> oauth.isSubscription must be
//      a boolean").
// Every message begins "PLUGIN_INVALID: ". Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/reader.h"

namespace plugins::provider_validation {

// `entry` is the provider's object in the manifest; `auth_kind` the kind already settled
// (`authKind` when a text, else "api_key"); `permissions` the manifest's permission words.
Status validate_declared_provider_oauth(std::string_view provider_id, const json::Value& entry,
                                        std::string_view auth_kind,
                                        const std::vector<std::string>& permissions);

}  // namespace plugins::provider_validation

// The three fixed labels of the vault format. Every device must use exactly these bytes: a
// different label on one device changes every per-purpose key, every associated-data text and
// every resource id, and nothing it seals or names would open or match elsewhere. Never change
// them; the frozen vectors in the tests fail if they move.
#pragma once

#include <string_view>

namespace config_sync::crypto {

// Mixed into the per-purpose key (domain_key).
inline constexpr std::string_view kKeyDerivationLabel = "velt-config-sync/key/v2/";
// Starts the associated data of every sealed object.
inline constexpr std::string_view kAssociatedDataLabel = "velt-config-vault/";
// Mixed into the content address of resources (object_id).
inline constexpr std::string_view kResourceLabel = "velt-config-sync/resource/v2/";

static_assert(kKeyDerivationLabel.size() == 24);
static_assert(kAssociatedDataLabel.size() == 18);
static_assert(kResourceLabel.size() == 29);

}  // namespace config_sync::crypto

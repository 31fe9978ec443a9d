// Provider rows: the lookups the rest of the host needs before the provider subsystem arrives.
// Called under the application-state lock (the database has no lock of its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/model.h"
#include "error.h"

namespace providers::repository {

// True when a provider row with this id exists.
Result<bool> provider_exists(db::model::Database& db, std::string_view provider_id);

// The `secret_ref` of every provider row, disabled ones included (none where it is NULL).
Result<std::vector<std::optional<std::string>>> provider_secret_refs(db::model::Database& db);

}  // namespace providers::repository

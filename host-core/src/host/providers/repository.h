// Provider rows: the lookups the rest of the host needs before the provider subsystem arrives.
// Called under the application-state lock (the database has no lock of its own).
#pragma once

#include <string_view>

#include "db/model.h"
#include "error.h"

namespace providers::repository {

// True when a provider row with this id exists.
Result<bool> provider_exists(db::model::Database& db, std::string_view provider_id);

}  // namespace providers::repository

// Provider rows declared by installed plug-ins.
#pragma once

#include <cstddef>

#include "db/model.h"
#include "error.h"
#include "plugins/registry.h"
#include "secrets/store.h"

namespace plugins::providers {

// Brings provider rows in line with the providers the installed plug-ins declare; returns the
// number of rows changed. No plug-in can be installed yet, so nothing changes.
Result<size_t> reconcile_all(db::model::Database& db, secrets::SecretStore& secrets,
                             registry::PluginManager& plugins);

}  // namespace plugins::providers

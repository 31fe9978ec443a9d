#include "plugins/providers.h"

namespace plugins::providers {

Result<size_t> reconcile_all(db::model::Database&, secrets::SecretStore&,
                             registry::PluginManager& plugins) {
  (void)plugins;
  return size_t{0};
}

}  // namespace plugins::providers

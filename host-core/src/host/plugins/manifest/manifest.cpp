#include "plugins/manifest/manifest.h"

namespace plugins::manifest {

const json::RecordFields<PluginManifest>& json_record_fields(const PluginManifest*) {
  using R = PluginManifest;
  static const json::RecordFields<R> record_fields(
      "PluginManifest",
      {json::required("schemaVersion", &R::schema_version), json::required("id", &R::id),
       json::required("name", &R::name), json::required("version", &R::version),
       json::required("main", &R::main), json::optional("renderer", &R::renderer),
       json::defaulted("rendererActions", &R::renderer_actions),
       json::defaulted("rendererCallMethods", &R::renderer_call_methods),
       json::optional("description", &R::description), json::optional("i18n", &R::i18n),
       json::optional("author", &R::author), json::defaulted("permissions", &R::permissions),
       json::optional("contributes", &R::contributes), json::optional("ui", &R::ui),
       json::optional("fs", &R::fs), json::optional("enabledByDefault", &R::enabled_by_default)});
  return record_fields;
}

Result<PluginManifest> parse_manifest(std::string_view text) {
  return json::read_record<PluginManifest>(text);
}

}  // namespace plugins::manifest

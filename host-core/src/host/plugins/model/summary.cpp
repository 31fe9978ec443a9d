#include "plugins/model/summary.h"

#include "json/writer.h"
#include "plugins/model/emit.h"

namespace plugins::model {

// ---------------------------------------------------------------------------------------------
// Readers.

const json::RecordFields<PluginDisplayI18n>& json_record_fields(const PluginDisplayI18n*) {
  using R = PluginDisplayI18n;
  static const json::RecordFields<R> record_fields(
      "PluginDisplayI18n",
      {json::optional("name", &R::name), json::optional("description", &R::description),
       json::optional("safetyNotes", &R::safety_notes)});
  return record_fields;
}

const json::RecordFields<PluginSettingOption>& json_record_fields(const PluginSettingOption*) {
  using R = PluginSettingOption;
  static const json::RecordFields<R> record_fields(
      "PluginSettingOption",
      {json::required("label", &R::label), json::required("value", &R::value)});
  return record_fields;
}

const json::RecordFields<PluginSettingDefinition>& json_record_fields(
    const PluginSettingDefinition*) {
  using R = PluginSettingDefinition;
  static const json::RecordFields<R> record_fields(
      "PluginSettingDefinition",
      {json::required("key", &R::key), json::required("title", &R::title),
       json::optional("description", &R::description), json::required("type", &R::type),
       json::optional("default", &R::default_value), json::defaulted("enum", &R::options),
       json::optional("command", &R::command), json::defaulted("scope", &R::scope)});
  return record_fields;
}

const json::RecordFields<PluginUiMeta>& json_record_fields(const PluginUiMeta*) {
  using R = PluginUiMeta;
  static const json::RecordFields<R> record_fields(
      "PluginUiMeta",
      {json::optional("panel", &R::panel), json::optional("width", &R::width),
       json::optional("height", &R::height), json::optional("title", &R::title),
       json::optional("shape", &R::shape), json::optional("alwaysOnTop", &R::always_on_top),
       json::optional("resizable", &R::resizable)});
  return record_fields;
}

const json::RecordFields<MarketProvenance>& json_record_fields(const MarketProvenance*) {
  using R = MarketProvenance;
  static const json::RecordFields<R> record_fields(
      "MarketProvenance",
      {json::required("sourceRepository", &R::source_repository),
       json::optional("sourceRef", &R::source_ref),
       json::optional("sourceCommit", &R::source_commit),
       json::optional("sourcePath", &R::source_path), json::optional("builder", &R::builder),
       json::optional("builtAt", &R::built_at)});
  return record_fields;
}

const json::RecordFields<PluginMarketplaceMeta>& json_record_fields(const PluginMarketplaceMeta*) {
  using R = PluginMarketplaceMeta;
  static const json::RecordFields<R> record_fields(
      "PluginMarketplaceMeta",
      {json::required("providerId", &R::provider_id), json::optional("shasum", &R::shasum),
       json::optional("publisherId", &R::publisher_id), json::optional("trust", &R::trust),
       json::optional("provenance", &R::provenance)});
  return record_fields;
}

const json::RecordFields<PluginUpdateInfo>& json_record_fields(const PluginUpdateInfo*) {
  using R = PluginUpdateInfo;
  static const json::RecordFields<R> record_fields(
      "PluginUpdateInfo",
      {json::required("version", &R::version), json::optional("changelog", &R::changelog),
       json::required("shasum", &R::shasum), json::required("url", &R::url),
       json::defaulted("permissionDiff", &R::permission_diff)});
  return record_fields;
}

const json::RecordFields<PluginYankNotice>& json_record_fields(const PluginYankNotice*) {
  using R = PluginYankNotice;
  static const json::RecordFields<R> record_fields(
      "PluginYankNotice",
      {json::required("version", &R::version), json::optional("reason", &R::reason)});
  return record_fields;
}

const json::RecordFields<PluginSummary>& json_record_fields(const PluginSummary*) {
  using R = PluginSummary;
  static const json::RecordFields<R> record_fields(
      "PluginSummary", {json::required("id", &R::id),
                        json::required("name", &R::name),
                        json::required("version", &R::version),
                        json::required("enabled", &R::enabled),
                        json::defaulted("scope", &R::scope),
                        json::required("source", &R::source),
                        json::defaulted("bundled", &R::bundled),
                        json::required("status", &R::status),
                        json::optional("errorMessage", &R::error_message),
                        json::required("permissions", &R::permissions),
                        json::optional("path", &R::path),
                        json::defaulted("capabilities", &R::capabilities),
                        json::optional("description", &R::description),
                        json::optional("author", &R::author),
                        json::optional("installedAt", &R::installed_at),
                        json::optional("updatedAt", &R::updated_at),
                        json::optional("marketplace", &R::marketplace),
                        json::optional("autoUpdate", &R::auto_update),
                        json::optional("updateAvailable", &R::update_available),
                        json::optional("yanked", &R::yanked),
                        json::optional("ui", &R::ui),
                        json::optional("fs", &R::fs),
                        json::defaulted("settings", &R::settings),
                        json::optional("i18n", &R::i18n)});
  return record_fields;
}

Result<std::vector<PluginSummary>> read_registry_document(std::string_view text) {
  return json::read_as<std::vector<PluginSummary>>(text);
}

// ---------------------------------------------------------------------------------------------
// Writers: each record's keys in field order, with its omission rules, for both sinks.

template <class Out>
void emit(Out& out, const PluginSettingOption& o) {
  out.text("label", o.label);
  out.any("value", o.value);
}

template <class Out>
void emit(Out& out, const PluginSettingDefinition& d) {
  out.text("key", d.key);
  out.text("title", d.title);
  text_if(out, "description", d.description);
  out.text("type", d.type);
  if (d.default_value) out.any("default", *d.default_value);
  if (!d.options.empty()) out.records("enum", d.options);
  text_if(out, "command", d.command);
  out.text("scope", d.scope);
}

template <class Out>
void emit(Out& out, const PluginUiMeta& u) {
  text_if(out, "panel", u.panel);
  if (u.width) out.unsigned_int("width", *u.width);
  if (u.height) out.unsigned_int("height", *u.height);
  if (u.title) out.any("title", *u.title);
  text_if(out, "shape", u.shape);
  if (u.always_on_top) out.boolean("alwaysOnTop", *u.always_on_top);
  if (u.resizable) out.boolean("resizable", *u.resizable);
}

template <class Out>
void emit(Out& out, const PluginMarketplaceMeta& m) {
  out.text("providerId", m.provider_id);
  text_if(out, "shasum", m.shasum);
  text_if(out, "publisherId", m.publisher_id);
  text_if(out, "trust", m.trust);
  if (m.provenance) out.record("provenance", *m.provenance);
}

template <class Out>
void emit(Out& out, const PluginUpdateInfo& u) {
  out.text("version", u.version);
  text_if(out, "changelog", u.changelog);
  out.text("shasum", u.shasum);
  out.text("url", u.url);
  out.strings("permissionDiff", u.permission_diff);
}

template <class Out>
void emit(Out& out, const PluginYankNotice& y) {
  out.text("version", y.version);
  text_if(out, "reason", y.reason);
}

template <class Out>
void emit(Out& out, const PluginSummary& s) {
  out.text("id", s.id);
  out.text("name", s.name);
  out.text("version", s.version);
  out.boolean("enabled", s.enabled);
  out.scope("scope", s.scope);
  out.text("source", s.source);
  out.boolean("bundled", s.bundled);
  out.text("status", s.status);
  text_if(out, "errorMessage", s.error_message);
  out.strings("permissions", s.permissions);
  text_if(out, "path", s.path);
  out.strings("capabilities", s.capabilities);
  text_if(out, "description", s.description);
  text_if(out, "author", s.author);
  text_if(out, "installedAt", s.installed_at);
  text_if(out, "updatedAt", s.updated_at);
  if (s.marketplace) out.record("marketplace", *s.marketplace);
  if (s.auto_update) out.boolean("autoUpdate", *s.auto_update);
  if (s.update_available) out.record("updateAvailable", *s.update_available);
  if (s.yanked) out.record("yanked", *s.yanked);
  if (s.ui) out.record("ui", *s.ui);
  if (s.fs) out.any("fs", *s.fs);
  if (!s.settings.empty()) out.records("settings", s.settings);
  // `i18n` stays in memory: the registry refills it from the manifest when it loads.
}

template <class Out>
void emit(Out& out, const InstallResult& r) {
  out.record("plugin", r.plugin);
  out.boolean("upgraded", r.upgraded);
  out.strings("permissionDiff", r.permission_diff);
}

namespace {

template <class R>
json::Value array_value(const std::vector<R>& list) {
  json::Value arr = json::Value::array();
  auto& a = arr.get_ref<json::Value::array_t&>();
  a.reserve(list.size());
  for (const auto& r : list) a.push_back(ValueSink::value_of(r));
  return arr;
}

}  // namespace

std::string write_registry_document(const std::vector<PluginSummary>& plugins) {
  std::string out;
  json::Writer w(out, json::Writer::Style::kPretty);
  PrettySink sink(w);
  w.begin_array();
  for (const auto& s : plugins) sink.object(s);
  w.end_array();
  return out;
}

json::Value to_value(const PluginSummary& summary) { return ValueSink::value_of(summary); }
json::Value to_value(const std::vector<PluginSummary>& summaries) { return array_value(summaries); }
json::Value to_value(const PluginUpdateInfo& update) { return ValueSink::value_of(update); }
json::Value to_value(const std::vector<PluginUpdateInfo>& updates) { return array_value(updates); }
json::Value to_value(const InstallResult& result) { return ValueSink::value_of(result); }
json::Value to_value(const std::vector<InstallResult>& results) { return array_value(results); }
json::Value to_value(const MarketProvenance& provenance) { return ValueSink::value_of(provenance); }

}  // namespace plugins::model

#include "plugins/model/views.h"

#include "plugins/model/emit.h"

namespace plugins::model {

template <class Out>
void emit(Out& out, const MarketPluginSummary& s) {
  out.text("id", s.id);
  out.text("name", s.name);
  out.text("description", s.description);
  out.text("author", s.author);
  text_if(out, "iconUrl", s.icon_url);
  out.text("latestVersion", s.latest_version);
  if (s.downloads) out.unsigned_int("downloads", *s.downloads);
  out.text("updatedAt", s.updated_at);
  out.strings("categories", s.categories);
  out.strings("permissionSummary", s.permission_summary);
  out.boolean("verified", s.verified);
  out.text("trust", s.trust);
  text_if(out, "publisherId", s.publisher_id);
  out.boolean("installed", s.installed);
  text_if(out, "installedVersion", s.installed_version);
  out.boolean("updateAvailable", s.update_available);
  out.boolean("installable", s.installable);
  out.boolean("yanked", s.yanked);
}

json::Value to_value(const MarketPluginSummary& summary) { return ValueSink::value_of(summary); }

json::Value to_value(const std::vector<MarketPluginSummary>& summaries) {
  json::Value arr = json::Value::array();
  auto& a = arr.get_ref<json::Value::array_t&>();
  a.reserve(summaries.size());
  for (const auto& s : summaries) a.push_back(to_value(s));
  return arr;
}

json::Value to_value(const MarketPluginDetail& d) {
  json::Value v = json::Value::object();
  ValueSink out(v);
  emit(out, d.summary);
  text_if(out, "readmeMarkdown", d.readme_markdown);
  json::Value versions = json::Value::array();
  for (const auto& version : d.versions) versions.push_back(to_value(version));
  out.any("versions", std::move(versions));
  out.strings("screenshots", d.screenshots);
  text_if(out, "homepage", d.homepage);
  text_if(out, "repository", d.repository);
  out.strings("permissions", d.permissions);
  text_if(out, "safetyNotes", d.safety_notes);
  return v;
}

}  // namespace plugins::model

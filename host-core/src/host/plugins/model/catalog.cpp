#include "plugins/model/catalog.h"

#include "json/writer.h"
#include "plugins/model/emit.h"

namespace plugins::model {

const json::RecordFields<MarketReview>& json_record_fields(const MarketReview*) {
  using R = MarketReview;
  static const json::RecordFields<R> record_fields(
      "MarketReview", {json::optional("decision", &R::decision), json::optional("risk", &R::risk),
                       json::optional("policyVersion", &R::policy_version),
                       json::optional("reviewedAt", &R::reviewed_at)});
  return record_fields;
}

const json::RecordFields<MarketVersion>& json_record_fields(const MarketVersion*) {
  using R = MarketVersion;
  static const json::RecordFields<R> record_fields(
      "MarketVersion",
      {json::required("version", &R::version), json::required("publishedAt", &R::published_at),
       json::optional("changelog", &R::changelog),
       json::optional("minquorAgent", &R::min_quor_agent), json::defaulted("shasum", &R::shasum),
       json::defaulted("url", &R::url), json::defaulted("sizeBytes", &R::size_bytes),
       json::required("permissions", &R::permissions), json::defaulted("yanked", &R::yanked),
       json::optional("yankedReason", &R::yanked_reason),
       json::optional("provenance", &R::provenance), json::optional("review", &R::review),
       json::optional("signature", &R::signature),
       json::optional("signatureAlg", &R::signature_alg), json::optional("keyId", &R::key_id)});
  return record_fields;
}

const json::RecordFields<MarketCatalogEntry>& json_record_fields(const MarketCatalogEntry*) {
  using R = MarketCatalogEntry;
  static const json::RecordFields<R> record_fields(
      "MarketCatalogEntry",
      {json::required("id", &R::id), json::required("name", &R::name),
       json::required("description", &R::description), json::required("author", &R::author),
       json::optional("icon_url", &R::icon_url), json::defaulted("categories", &R::categories),
       json::defaulted("verified", &R::verified), json::optional("trust", &R::trust),
       json::optional("publisher_id", &R::publisher_id), json::optional("downloads", &R::downloads),
       json::optional("homepage", &R::homepage), json::optional("repository", &R::repository),
       json::optional("readme_markdown", &R::readme_markdown), json::optional("i18n", &R::i18n),
       json::optional("safety_notes", &R::safety_notes), json::required("versions", &R::versions)});
  return record_fields;
}

const json::RecordFields<MarketCatalogFile>& json_record_fields(const MarketCatalogFile*) {
  using R = MarketCatalogFile;
  static const json::RecordFields<R> record_fields(
      "MarketCatalogFile",
      {json::defaulted("schema_version", &R::schema_version),
       json::defaulted("provider_id", &R::provider_id),
       json::optional("catalog_id", &R::catalog_id), json::optional("name", &R::name),
       json::optional("homepage", &R::homepage), json::optional("updated_at", &R::updated_at),
       json::optional("generated_at", &R::generated_at),
       json::optional("policy_version", &R::policy_version),
       json::optional("artifact_base_url", &R::artifact_base_url),
       json::defaulted("plugins", &R::plugins)});
  return record_fields;
}

Result<MarketCatalogFile> read_catalog(std::string_view text) {
  return json::read_record<MarketCatalogFile>(text);
}

// ---------------------------------------------------------------------------------------------
// Writers. Versions and reviews leave absent values out (and have a value form too); the
// document and entries spell them null (file only).

template <class Out>
void emit(Out& out, const MarketReview& r) {
  text_if(out, "decision", r.decision);
  text_if(out, "risk", r.risk);
  text_if(out, "policyVersion", r.policy_version);
  text_if(out, "reviewedAt", r.reviewed_at);
}

template <class Out>
void emit(Out& out, const MarketVersion& v) {
  out.text("version", v.version);
  out.text("publishedAt", v.published_at);
  text_if(out, "changelog", v.changelog);
  text_if(out, "minquorAgent", v.min_quor_agent);
  out.text("shasum", v.shasum);
  out.text("url", v.url);
  out.unsigned_int("sizeBytes", v.size_bytes);
  out.strings("permissions", v.permissions);
  out.boolean("yanked", v.yanked);
  text_if(out, "yankedReason", v.yanked_reason);
  if (v.provenance) out.record("provenance", *v.provenance);
  if (v.review) out.record("review", *v.review);
  text_if(out, "signature", v.signature);
  text_if(out, "signatureAlg", v.signature_alg);
  text_if(out, "keyId", v.key_id);
}

// Entries have a file form only, so their emit serves the pretty sink alone.
void emit(PrettySink& out, const MarketCatalogEntry& e) {
  out.text("id", e.id);
  out.text("name", e.name);
  out.text("description", e.description);
  out.text("author", e.author);
  text_or_null(out, "icon_url", e.icon_url);
  out.strings("categories", e.categories);
  out.boolean("verified", e.verified);
  text_or_null(out, "trust", e.trust);
  text_or_null(out, "publisher_id", e.publisher_id);
  if (e.downloads) {
    out.unsigned_int("downloads", *e.downloads);
  } else {
    out.null("downloads");
  }
  text_or_null(out, "homepage", e.homepage);
  text_or_null(out, "repository", e.repository);
  text_or_null(out, "readme_markdown", e.readme_markdown);
  if (e.i18n) {
    out.i18n("i18n", *e.i18n);
  } else {
    out.null("i18n");
  }
  text_or_null(out, "safety_notes", e.safety_notes);
  out.records("versions", e.versions);
}

std::string write_catalog(const MarketCatalogFile& c) {
  std::string text;
  json::Writer w(text, json::Writer::Style::kPretty);
  PrettySink out(w);
  w.begin_object();
  out.unsigned_int("schema_version", c.schema_version);
  out.text("provider_id", c.provider_id);
  text_or_null(out, "catalog_id", c.catalog_id);
  text_or_null(out, "name", c.name);
  text_or_null(out, "homepage", c.homepage);
  text_or_null(out, "updated_at", c.updated_at);
  text_or_null(out, "generated_at", c.generated_at);
  text_or_null(out, "policy_version", c.policy_version);
  text_or_null(out, "artifact_base_url", c.artifact_base_url);
  out.records("plugins", c.plugins);
  w.end_object();
  return text;
}

json::Value to_value(const MarketVersion& version) { return ValueSink::value_of(version); }
json::Value to_value(const MarketReview& review) { return ValueSink::value_of(review); }

}  // namespace plugins::model

#include "config_sync/engine/pending_bundle.h"

namespace config_sync::engine {
namespace {

using Resources = std::map<std::string, std::vector<uint8_t>>;

void write_resources(json::Writer& w, const Resources& res) {
  w.begin_object();
  for (const auto& [id, bytes] : res) {
    w.key(id).byte_array(bytes);
  }
  w.end_object();
}

void write_optional_manifest(json::Writer& w, const std::optional<domains::RevisionManifest>& m) {
  if (m) {
    domains::write_json(w, *m);
  } else {
    w.null();
  }
}

template <class T>
std::string text_of(const T& record) {
  std::string out;
  json::Writer w(out);
  write_json(w, record);
  return out;
}

}  // namespace

std::string default_journal_state() { return std::string(kJournalStaged); }

void write_json(json::Writer& w, const PendingApproval& a) {
  w.begin_object().field("approvalId", a.approval_id).key("entity");
  domains::write_json(w, a.entity);
  w.field("reason", a.reason).field("approved", a.approved).end_object();
}

namespace {

// The one layout of a bundle; `resources` writes the value of "resources".
template <class WriteResources>
void write_bundle(json::Writer& w, const BundleView& b, WriteResources&& resources) {
  w.begin_object().key("manifest");
  domains::write_json(w, *b.manifest);
  w.key("localBefore");
  write_optional_manifest(w, *b.local_before);
  w.key("resources");
  resources();
  w.key("approvals").begin_array();
  for (const auto& a : *b.approvals) write_json(w, a);
  w.end_array().key("conflicts").begin_array();
  for (const auto& c : *b.conflicts) merge::write_json(w, c);
  w.end_array()
      .field("journalState", b.journal_state)
      .field("remoteRevisionId", b.remote_revision_id)
      .end_object();
}

// Writes `b` with its resources as an empty object (the outline); returns the offset of that
// object's opening brace in `out`.
size_t write_outline(std::string& out, const BundleView& b) {
  json::Writer w(out);
  size_t resources_at = 0;
  write_bundle(w, b, [&] {
    resources_at = out.size();
    w.begin_object().end_object();
  });
  return resources_at;
}

}  // namespace

BundleView view_of(const PendingBundle& b) {
  return {&b.manifest,  &b.local_before, &b.approvals,
          &b.conflicts, b.journal_state, b.remote_revision_id};
}

BundleOutline outline_of(const BundleView& b) {
  BundleOutline o;
  o.resources_at = write_outline(o.text, b);
  return o;
}

BundleOutline outline_of(const PendingBundle& b) { return outline_of(view_of(b)); }

BundleOutline staged_outline_of(const PendingBundle& b,
                                const std::vector<PendingApproval>& approvals) {
  BundleView v = view_of(b);
  v.approvals = &approvals;
  v.journal_state = kJournalStaged;
  return outline_of(v);
}

std::string to_json_text(const BundleOutline& outline,
                         const std::map<std::string, std::vector<uint8_t>>& resources) {
  constexpr size_t kEmpty = 2;  // "{}"
  std::string out;
  out.reserve(outline.text.size() + resources_json_size(resources));
  out.append(outline.text, 0, outline.resources_at);
  {
    json::Writer w(out);
    write_resources(w, resources);
  }
  out.append(outline.text, outline.resources_at + kEmpty);
  return out;
}

void write_json(json::Writer& w, const PendingBundle& b) {
  write_bundle(w, view_of(b), [&] { write_resources(w, b.resources); });
}

std::string to_json_text_without_resources(const PendingBundle& b) {
  std::string out;
  write_outline(out, view_of(b));
  return out;
}

size_t resources_json_size(const std::map<std::string, std::vector<uint8_t>>& resources) {
  if (resources.empty()) return 0;
  // Between the braces: "key":[...] per resource, a comma between two.
  size_t size = resources.size() - 1;
  std::string key;
  for (const auto& [id, bytes] : resources) {
    key.clear();
    json::append_string(key, id);
    size += key.size() + 1 + json::byte_array_text_size(bytes);
  }
  return size;
}

size_t json_text_size(const PendingBundle& b) {
  return to_json_text_without_resources(b).size() + resources_json_size(b.resources);
}

void write_json(json::Writer& w, const RecoveryPoint& r) {
  w.begin_object()
      .field("format", r.format)
      .field("version", r.version)
      .field("createdAt", r.created_at)
      .key("base");
  write_optional_manifest(w, r.base);
  w.key("snapshot");
  domains::write_json(w, r.snapshot);
  w.end_object();
}

std::string to_json_text(const PendingApproval& a) { return text_of(a); }
std::string to_json_text(const PendingBundle& b) { return to_json_text(outline_of(b), b.resources); }
std::string to_json_text(const RecoveryPoint& r) { return text_of(r); }

const json::RecordFields<PendingApproval>& json_record_fields(const PendingApproval*) {
  static const json::RecordFields<PendingApproval> record_fields(
      "PendingApproval", {json::required("approvalId", &PendingApproval::approval_id),
                          json::required("entity", &PendingApproval::entity),
                          json::required("reason", &PendingApproval::reason),
                          json::defaulted("approved", &PendingApproval::approved)});
  return record_fields;
}

const json::RecordFields<PendingBundle>& json_record_fields(const PendingBundle*) {
  static const json::RecordFields<PendingBundle> record_fields(
      "PendingBundle", {json::required("manifest", &PendingBundle::manifest),
                        json::optional("localBefore", &PendingBundle::local_before),
                        json::defaulted("resources", &PendingBundle::resources),
                        json::required("approvals", &PendingBundle::approvals),
                        json::defaulted("conflicts", &PendingBundle::conflicts),
                        json::defaulted("journalState", &PendingBundle::journal_state),
                        json::required("remoteRevisionId", &PendingBundle::remote_revision_id)});
  return record_fields;
}

const json::RecordFields<PendingBundleWithoutResources>& json_record_fields(
    const PendingBundleWithoutResources*) {
  using B = PendingBundleWithoutResources;
  using domains::RevisionManifest;
  // The fields of PendingBundle but "resources", which is skipped as an unknown key.
  static const json::RecordFields<B> record_fields(
      "PendingBundle",
      {json::required<B, RevisionManifest>("manifest", &B::manifest),
       json::optional<B, RevisionManifest>("localBefore", &B::local_before),
       json::required<B, std::vector<PendingApproval>>("approvals", &B::approvals),
       json::defaulted<B, std::vector<merge::MergeConflict>>("conflicts", &B::conflicts),
       json::defaulted<B, std::string>("journalState", &B::journal_state),
       json::required<B, std::string>("remoteRevisionId", &B::remote_revision_id)});
  return record_fields;
}

const json::RecordFields<RecoveryPoint>& json_record_fields(const RecoveryPoint*) {
  static const json::RecordFields<RecoveryPoint> record_fields(
      "RecoveryPoint", {json::required("format", &RecoveryPoint::format),
                        json::required("version", &RecoveryPoint::version),
                        json::required("createdAt", &RecoveryPoint::created_at),
                        json::optional("base", &RecoveryPoint::base),
                        json::required("snapshot", &RecoveryPoint::snapshot)});
  return record_fields;
}

}  // namespace config_sync::engine

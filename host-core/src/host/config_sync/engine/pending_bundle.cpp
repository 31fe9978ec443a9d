#include "config_sync/engine/pending_bundle.h"

namespace config_sync::engine {
namespace {

void write_resources(json::Writer& w, const std::map<std::string, std::vector<uint8_t>>& res) {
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

void write_json(json::Writer& w, const PendingBundle& b) {
  w.begin_object().key("manifest");
  domains::write_json(w, b.manifest);
  w.key("localBefore");
  write_optional_manifest(w, b.local_before);
  w.key("resources");
  write_resources(w, b.resources);
  w.key("approvals").begin_array();
  for (const auto& a : b.approvals) write_json(w, a);
  w.end_array().key("conflicts").begin_array();
  for (const auto& c : b.conflicts) merge::write_json(w, c);
  w.end_array()
      .field("journalState", b.journal_state)
      .field("remoteRevisionId", b.remote_revision_id)
      .end_object();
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
std::string to_json_text(const PendingBundle& b) { return text_of(b); }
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

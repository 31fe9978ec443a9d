#include "config_sync/engine/remote_layout.h"

#include "json/writer.h"

namespace config_sync::engine {

const json::RecordFields<RemoteHead>& json_record_fields(const RemoteHead*) {
  static const json::RecordFields<RemoteHead> record_fields(
      "RemoteHead", {json::required("format", &RemoteHead::format),
                     json::required("version", &RemoteHead::version),
                     json::required("revisionId", &RemoteHead::revision_id)});
  return record_fields;
}

RemoteHead head_for(std::string revision_id) {
  RemoteHead head;
  head.revision_id = std::move(revision_id);
  return head;
}

}  // namespace config_sync::engine

namespace config_sync::engine::remote {
namespace {

bool id_byte_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':';
}

}  // namespace

std::string resource_purpose(std::string_view object_id) {
  return "resource/" + std::string(object_id);
}

std::string manifest_purpose(std::string_view revision_id) {
  return "manifest/" + std::string(revision_id);
}

std::string append_head_purpose(std::string_view device_id) {
  return "append-head/" + std::string(device_id);
}

Status validate_remote_id(std::string_view id, std::string_view kind) {
  bool ok = !id.empty() && id.size() <= kMaxIdBytes && id.front() != '.' &&
            id.find("..") == std::string_view::npos;
  for (size_t i = 0; ok && i < id.size(); ++i) ok = id_byte_allowed(id[i]);
  if (ok) return {};
  return fail("CONFIG_SYNC_INVALID", "unsafe remote " + std::string(kind) + " id");
}

std::string remote_path(const StoredConfig& config, std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string path = "vault/";
  path += config.vault_id;
  path += '/';
  path += name;
  return path;
}

namespace {

Result<std::string> checked_path(const StoredConfig& config, std::string_view folder,
                                 std::string_view id, std::string_view kind) {
  TRY(validate_remote_id(config.vault_id, kKindVault));
  TRY(validate_remote_id(id, kind));
  std::string name(folder);
  name += id;
  return remote_path(config, name);
}

}  // namespace

Result<std::string> object_path(const StoredConfig& config, std::string_view object_id) {
  return checked_path(config, "objects/", object_id, kKindObject);
}

Result<std::string> revision_path(const StoredConfig& config, std::string_view revision_id) {
  return checked_path(config, "revisions/", revision_id, kKindRevision);
}

Result<std::string> compatibility_head_path(const StoredConfig& config,
                                            std::string_view device_id) {
  return checked_path(config, "heads/", device_id, kKindDevice);
}

Result<std::string> head_path(const StoredConfig& config) {
  TRY(validate_remote_id(config.vault_id, kKindVault));
  return remote_path(config, "head");
}

std::string serialize_json(const RemoteHead& head) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .field("format", head.format)
      .field("version", head.version)
      .field("revisionId", head.revision_id)
      .end_object();
  return out;
}

std::string serialize_json(const domains::RevisionManifest& manifest) {
  return domains::to_json_text(manifest);
}

Result<RemoteHead> read_head_json(std::string_view text) {
  return json::read_record<RemoteHead>(text);
}

bool head_is_supported(const RemoteHead& head) {
  return head.format == kHeadFormat && head.version == kHeadVersion;
}

}  // namespace config_sync::engine::remote

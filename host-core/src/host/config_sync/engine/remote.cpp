#include "config_sync/engine/remote.h"

#include <limits>
#include <set>

#include "config_sync/domains.h"
#include "json/writer.h"

namespace config_sync::engine::remote {
namespace {

using domains::LocalSnapshot;
using domains::RevisionManifest;
using progress::SyncPhase;
using progress::SyncProgress;

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t room = std::numeric_limits<uint64_t>::max() - a;
  return b > room ? std::numeric_limits<uint64_t>::max() : a + b;
}

void report(const progress::SyncProgressObserver& observer, SyncPhase phase, uint64_t done,
            uint64_t total, uint64_t bytes_done, uint64_t bytes_total) {
  SyncProgress p;
  p.phase = phase;
  p.done = done;
  p.total = total;
  p.bytes_done = bytes_done;
  p.bytes_total = bytes_total;
  observer.report(p);
}

// The size limits an entity must keep on either side of the wire.
bool entity_fits(const domains::PortableEntity& e) {
  return e.entity_id.size() <= kMaxEntityIdBytes && e.label.size() <= kMaxLabelBytes &&
         json::to_compact(e.payload).size() <= kMaxPayloadBytes;
}

// The checks every manifest read from the server passes before the engine sees it.
Status check_remote_manifest(const RevisionManifest& m, std::string_view revision_id) {
  if (m.format != domains::kManifestFormat || m.version != domains::kManifestVersion ||
      m.revision_id != revision_id || m.entities.size() > kMaxManifestEntities ||
      m.resource_ids.size() > kMaxRevisionResources)
    return fail("CONFIG_SYNC_UNSUPPORTED", "remote revision is invalid");
  for (const auto& parent : m.parents) {
    if (auto v = validate_remote_id(parent, kKindRevision); !v) return v;
  }
  for (const auto& e : m.entities) {
    if (!domains::adapter_for(e.domain))
      return fail("CONFIG_SYNC_UNSUPPORTED", "remote domain " + e.domain + " is not supported");
    if (!entity_fits(e)) return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "remote entity is too large");
  }
  std::set<std::string_view> used;
  for (const auto& e : m.entities) {
    for (const auto& id : e.resource_ids) {
      if (auto v = validate_remote_id(id, kKindObject); !v) return v;
      used.insert(id);
    }
  }
  std::set<std::string_view> listed;
  for (const auto& id : m.resource_ids) {
    if (auto v = validate_remote_id(id, kKindObject); !v) return v;
    listed.insert(id);
  }
  if (used != listed)
    return fail("CONFIG_SYNC_INVALID", "remote revision resource references do not match");
  return {};
}

// Reads back a file just written (or found) and checks it opens to exactly `expected`.
Status check_immutable(const WebDavTransport& transport, const StoredConfig& config,
                       const crypto::Key& key, const std::string& path,
                       std::string_view purpose, std::string_view expected,
                       const transport::RemoteFile* already_read, std::string_view what,
                       bool* unreadable = nullptr) {
  std::optional<transport::RemoteFile> read_back;
  if (!already_read) {
    auto got = transport.get(path);
    if (!got) return fail(std::move(got.error()));
    if (!*got)
      return fail("CONFIG_SYNC_REMOTE",
                  "immutable " + std::string(what) + " disappeared after upload");
    read_back = std::move(*got);
    already_read = &*read_back;
  }
  auto plain = crypto::decrypt_with_key(key, purpose, config.vault_id, already_read->body);
  if (!plain) {
    if (unreadable) *unreadable = true;
    return fail(std::move(plain.error()));
  }
  if (*plain != expected)
    return fail("CONFIG_SYNC_CRYPTO", "immutable " + std::string(what) + " id collision");
  return {};
}

}  // namespace

Status ensure_remote_collections(const WebDavTransport& transport, const StoredConfig& config) {
  if (auto v = validate_remote_id(config.vault_id, kKindVault); !v) return v;
  const std::string vault = "vault/" + config.vault_id;
  for (const std::string& path : {std::string("vault"), vault, remote_path(config, "objects"),
                                  remote_path(config, "revisions"), remote_path(config, "heads")}) {
    if (auto made = transport.ensure_collection(path); !made) return made;
  }
  return {};
}

Result<std::optional<TaggedHead>> read_remote_head(const WebDavTransport& transport,
                                                   const StoredConfig& config,
                                                   const crypto::Key& key) {
  auto path = head_path(config);
  if (!path) return fail(std::move(path.error()));
  auto file = transport.get(*path);
  if (!file) return fail(std::move(file.error()));
  if (!*file) return std::optional<TaggedHead>();
  if (!(*file)->etag)
    return fail("CONFIG_SYNC_UNSUPPORTED", "WebDAV head does not expose a strong ETag");
  auto plain = crypto::decrypt_with_key(key, kPurposeHead, config.vault_id, (*file)->body);
  if (!plain) return fail(std::move(plain.error()));
  auto head = read_head_json(*plain);
  if (!head) return fail(std::move(head.error()).context("decode remote head"));
  if (!head_is_supported(*head))
    return fail("CONFIG_SYNC_UNSUPPORTED", "remote head format is not supported");
  TRY(validate_remote_id(head->revision_id, kKindRevision));
  return TaggedHead{std::move(*head), std::move(*(*file)->etag)};
}

Result<std::optional<RevisionManifest>> read_remote_manifest_if_present(
    const WebDavTransport& transport, const StoredConfig& config, const crypto::Key& key,
    std::string_view revision_id) {
  auto path = revision_path(config, revision_id);
  if (!path) return fail(std::move(path.error()));
  auto file = transport.get(*path);
  if (!file) return fail(std::move(file.error()));
  if (!*file) return std::optional<RevisionManifest>();
  auto plain = crypto::decrypt_with_key(key, manifest_purpose(revision_id), config.vault_id,
                                        (*file)->body);
  if (!plain) return fail(std::move(plain.error()));
  auto manifest = domains::read_manifest(*plain);
  if (!manifest) return fail(std::move(manifest.error()).context("decode remote revision"));
  TRY(check_remote_manifest(*manifest, revision_id));
  return std::optional<RevisionManifest>(std::move(*manifest));
}

Result<RevisionManifest> read_remote_manifest(const WebDavTransport& transport,
                                              const StoredConfig& config, const crypto::Key& key,
                                              std::string_view revision_id) {
  auto m = read_remote_manifest_if_present(transport, config, key, revision_id);
  if (!m) return fail(std::move(m.error()));
  if (!*m) return fail("CONFIG_SYNC_REMOTE", "referenced revision is missing");
  return std::move(**m);
}

Result<std::map<std::string, std::vector<uint8_t>>> read_revision_resources(
    const WebDavTransport& transport, const StoredConfig& config, const crypto::Key& key,
    const RevisionManifest& manifest, const progress::SyncProgressObserver& observer) {
  std::set<std::string_view> ids;
  for (const auto& e : manifest.entities) ids.insert(e.resource_ids.begin(), e.resource_ids.end());
  const uint64_t total = ids.size();
  report(observer, SyncPhase::Download, 0, total, 0, 0);

  std::map<std::string, std::vector<uint8_t>> resources;
  uint64_t done = 0;
  uint64_t bytes_done = 0;
  for (const std::string_view id : ids) {
    auto path = object_path(config, id);
    if (!path) return fail(std::move(path.error()));
    auto file = transport.get(*path);
    if (!file) return fail(std::move(file.error()));
    if (!*file) return fail("CONFIG_SYNC_REMOTE", "referenced resource is missing");
    auto plain = crypto::decrypt_with_key(key, resource_purpose(id), config.vault_id,
                                          (*file)->body);
    if (!plain) return fail(std::move(plain.error()));
    if (plain->size() > kMaxResourceBytes)
      return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "remote resource is too large");
    bytes_done = saturating_add(bytes_done, plain->size());
    resources.emplace_hint(resources.end(), std::string(id),
                           std::vector<uint8_t>(plain->begin(), plain->end()));
    done = saturating_add(done, 1);
    report(observer, SyncPhase::Download, done, total, bytes_done, 0);
  }
  return resources;
}

Result<LocalSnapshot> read_remote_revision(const WebDavTransport& transport,
                                           const StoredConfig& config, const crypto::Key& key,
                                           std::string_view revision_id,
                                           const progress::SyncProgressObserver& observer) {
  auto manifest = read_remote_manifest(transport, config, key, revision_id);
  if (!manifest) return fail(std::move(manifest.error()));
  auto resources = read_revision_resources(transport, config, key, *manifest, observer);
  if (!resources) return fail(std::move(resources.error()));
  return LocalSnapshot{std::move(*manifest), std::move(*resources)};
}

Status upload_snapshot(const WebDavTransport& transport, const StoredConfig& config,
                       const crypto::Key& key, const LocalSnapshot& snapshot,
                       const progress::SyncProgressObserver& observer) {
  return upload_snapshot(transport, config, key, snapshot.manifest, snapshot.resources, observer);
}

Status upload_snapshot(const WebDavTransport& transport, const StoredConfig& config,
                       const crypto::Key& key, const RevisionManifest& manifest,
                       const std::map<std::string, std::vector<uint8_t>>& resources,
                       const progress::SyncProgressObserver& observer) {
  if (manifest.entities.size() > kMaxManifestEntities || resources.size() > kMaxRevisionResources)
    return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "local revision is too large");
  {
    const std::set<std::string_view> listed(manifest.resource_ids.begin(),
                                            manifest.resource_ids.end());
    bool same = listed.size() == resources.size();
    auto it = resources.begin();
    for (auto l = listed.begin(); same && l != listed.end(); ++l, ++it) same = *l == it->first;
    if (!same)
      return fail("CONFIG_SYNC_INVALID", "local revision resource references do not match");
  }
  for (const auto& e : manifest.entities) {
    if (!domains::adapter_for(e.domain) || !entity_fits(e))
      return fail("CONFIG_SYNC_LIMIT_EXCEEDED", "local entity is too large or unsupported");
  }

  const bool strict = config.remote_mode == RemoteMode::Strict;
  uint64_t bytes_total = 0;
  for (const auto& [id, bytes] : resources) bytes_total = saturating_add(bytes_total, bytes.size());
  const uint64_t total = resources.size();
  report(observer, SyncPhase::Upload, 0, total, 0, bytes_total);

  uint64_t done = 0;
  uint64_t bytes_done = 0;
  // std::map orders its keys bytewise, as unsigned bytes: ascending id order.
  for (const auto& [id, bytes] : resources) {
    auto path = object_path(config, id);
    if (!path) return fail(std::move(path.error()));
    const std::string purpose = resource_purpose(id);
    auto seal = [&] {
      return crypto::encrypt_with_key(key, purpose, config.vault_id, as_text(bytes));
    };
    std::optional<transport::RemoteFile> found;
    if (strict) {
      auto sealed = seal();
      if (!sealed) return fail(std::move(sealed.error()));
      TRY(transport.put_if_none(*path, *sealed));
    } else {
      auto existing = transport.get(*path);
      if (!existing) return fail(std::move(existing.error()));
      if (*existing) {
        // Nothing is written over a file that exists (so nothing is sealed for it); the body
        // just read is what a read-back would see, so it is checked in its place.
        found = std::move(*existing);
      } else {
        auto sealed = seal();
        if (!sealed) return fail(std::move(sealed.error()));
        if (auto put = transport.put_unconditional(*path, *sealed); !put) return put;
      }
    }
    bool unreadable = false;
    auto ok = check_immutable(transport, config, key, *path, purpose, as_text(bytes),
                              found ? &*found : nullptr, "resource", &unreadable);
    if (!ok && unreadable) {
      // An object is named by its content, so a file under its name that does not open is what
      // an upload cut off mid-body left behind (some servers keep the part they got): it is
      // written again, whole, instead of failing every later upload of the same content.
      auto sealed = seal();
      if (!sealed) return fail(std::move(sealed.error()));
      if (auto put = transport.put_unconditional(*path, *sealed); !put) return put;
      ok = check_immutable(transport, config, key, *path, purpose, as_text(bytes), nullptr,
                           "resource");
    }
    if (!ok) return ok;
    done = saturating_add(done, 1);
    bytes_done = saturating_add(bytes_done, bytes.size());
    report(observer, SyncPhase::Upload, done, total, bytes_done, bytes_total);
  }

  const std::string body = serialize_json(manifest);
  const std::string purpose = manifest_purpose(manifest.revision_id);
  auto path = revision_path(config, manifest.revision_id);
  if (!path) return fail(std::move(path.error()));
  auto sealed = crypto::encrypt_with_key(key, purpose, config.vault_id, body);
  if (!sealed) return fail(std::move(sealed.error()));
  if (strict) {
    TRY(transport.put_if_none(*path, *sealed));
  } else if (auto put = transport.put_unconditional(*path, *sealed); !put) {
    return put;
  }
  return check_immutable(transport, config, key, *path, purpose, body, nullptr, "revision");
}

Result<bool> publish_head(const WebDavTransport& transport, const StoredConfig& config,
                          const crypto::Key& key, const RemoteHead& head,
                          const std::optional<std::string>& expected_etag) {
  auto path = head_path(config);
  if (!path) return fail(std::move(path.error()));
  auto sealed = crypto::encrypt_with_key(key, kPurposeHead, config.vault_id, serialize_json(head));
  if (!sealed) return fail(std::move(sealed.error()));
  if (expected_etag) return transport.put_if_match(*path, *sealed, *expected_etag);
  return transport.put_if_none(*path, *sealed);
}

}  // namespace config_sync::engine::remote

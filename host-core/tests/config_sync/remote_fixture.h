// The remote layout against a real WebDAV server on loopback: a started server, a transport to
// it, a stored configuration and a vault key, and small builders of entities, manifests and
// snapshots. Files are planted over HTTP (not on disk: Apache runs as another user when the
// tests run as root), sealed as the engine seals them or raw.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/files.h"
#include "common/webdav_servers.h"
#include "config_sync/crypto.h"
#include "config_sync/domains.h"
#include "config_sync/engine/progress.h"
#include "config_sync/engine/remote.h"
#include "config_sync/engine/remote_append_only.h"
#include "config_sync/engine/remote_layout.h"
#include "config_sync/engine/stored_config.h"
#include "config_sync/transport/webdav.h"
#include "printers.h"

namespace remote_test {

namespace cr = config_sync::engine::remote;
namespace ce = config_sync::engine;
namespace cd = config_sync::domains;
namespace ct = config_sync::transport;
namespace cp = config_sync::engine::progress;
namespace fs = std::filesystem;

inline constexpr const char* kVaultId = "7d1c6a0e-2f3b-4c5d-9e8f-0a1b2c3d4e5f";
inline constexpr const char* kDeviceId = "0b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f";

inline config_sync::crypto::Key test_key(uint8_t seed = 7) {
  config_sync::crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 13);
  return k;
}

inline ce::StoredConfig remote_config(ce::RemoteMode mode, std::string directory = "sync") {
  ce::StoredConfig c;
  c.format = std::string(ce::kConfigFormat);
  c.version = ce::kConfigVersion;
  c.directory = std::move(directory);
  c.device_label = "Laptop";
  c.device_id = kDeviceId;
  c.remote_mode = mode;
  c.vault_id = kVaultId;
  return c;
}

// Keeps every report, in order.
class Recorder final : public cp::SyncProgressObserver {
 public:
  void report(const cp::SyncProgress& p) const override {
    std::lock_guard lock(mu_);
    seen_.push_back(p);
  }
  // (phase name, done, total, bytesDone, bytesTotal) of every report.
  std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>> tuples() const {
    std::lock_guard lock(mu_);
    std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>> out;
    for (const auto& p : seen_)
      out.emplace_back(std::string(cp::phase_name(p.phase)), p.done, p.total, p.bytes_done,
                       p.bytes_total);
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<cp::SyncProgress> seen_;
};

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A live skills entity using `resources`.
inline cd::PortableEntity skill(const std::string& id, std::vector<std::string> resources = {},
                                json::Value payload = json::Value::object()) {
  return cd::entity("skills", id, "Skill " + id, std::move(payload), false, false, false,
                    std::move(resources));
}

// A manifest over `entities`, its resource ids the sorted union of theirs.
inline cd::RevisionManifest manifest_of(const std::string& revision_id,
                                        std::vector<std::string> parents,
                                        std::vector<cd::PortableEntity> entities) {
  cd::RevisionManifest m;
  m.revision_id = revision_id;
  m.parents = std::move(parents);
  m.created_at = "2026-12-14T02:00:00+00:00";
  std::set<std::string> ids;
  for (const auto& e : entities) ids.insert(e.resource_ids.begin(), e.resource_ids.end());
  m.entities = std::move(entities);
  cd::sort_by_entity_key(m.entities);
  m.resource_ids.assign(ids.begin(), ids.end());
  return m;
}

// One entity per resource ("e-" + id), and the resources themselves.
inline cd::LocalSnapshot snapshot_of(const std::string& revision_id,
                                     const std::map<std::string, std::string>& resources,
                                     std::vector<std::string> parents = {}) {
  std::vector<cd::PortableEntity> entities;
  cd::LocalSnapshot s;
  for (const auto& [id, data] : resources) {
    entities.push_back(skill("e-" + id, {id}));
    s.resources.emplace(id, bytes_of(data));
  }
  s.manifest = manifest_of(revision_id, std::move(parents), std::move(entities));
  return s;
}

inline ct::WebDavTransport transport_to(const std::string& url, const std::string& directory) {
  ct::WebDavConfig c;
  c.endpoint = url;
  c.directory = directory;
  c.allow_insecure_http = true;
  auto t = ct::WebDavTransport::create(c);
  EXPECT_TRUE(t.has_value()) << t.error().message;
  return std::move(*t);
}

// A server of one kind with the collections made, a transport and a configuration for it.
class Remote {
 public:
  static std::unique_ptr<Remote> start(test_webdav::Kind kind, ce::RemoteMode mode,
                                       std::string* why) {
    auto r = std::unique_ptr<Remote>(new Remote(mode));
    r->server_ = test_webdav::Server::start(kind, r->dir_.path(), why);
    if (!r->server_) return nullptr;
    r->transport_.emplace(transport_to(r->server_->url("/"), r->config_.directory));
    if (auto made = cr::ensure_remote_collections(*r->transport_, r->config_); !made) {
      *why = "ensure_remote_collections: " + made.error().message;
      return nullptr;
    }
    return r;
  }

  const ct::WebDavTransport& t() const { return *transport_; }
  const ce::StoredConfig& config() const { return config_; }
  ce::StoredConfig& config() { return config_; }
  const config_sync::crypto::Key& key() const { return key_; }
  test_webdav::Server& server() { return *server_; }
  const fs::path& dir() const { return dir_.path(); }

  // Writes `body` as it stands at `vault/{vaultId}/<name>`.
  void plant_raw(const std::string& name, const std::string& body) {
    auto put = t().put_unconditional(cr::remote_path(config_, name), body);
    ASSERT_TRUE(put.has_value()) << put.error().message;
  }
  // Seals `plaintext` with `purpose` (and the vault id) and writes it at `name`.
  void plant(const std::string& name, const std::string& purpose, const std::string& plaintext) {
    auto sealed = config_sync::crypto::encrypt_with_key(key_, purpose, config_.vault_id, plaintext);
    ASSERT_TRUE(sealed.has_value());
    plant_raw(name, *sealed);
  }
  void plant_head(const std::string& json) { plant("head", "head", json); }
  void plant_device_head(const std::string& device, const std::string& revision_id) {
    plant("heads/" + device, cr::append_head_purpose(device),
          cr::serialize_json(ce::head_for(revision_id)));
  }
  void plant_manifest(const cd::RevisionManifest& m) {
    plant("revisions/" + m.revision_id, cr::manifest_purpose(m.revision_id), cr::serialize_json(m));
  }
  void plant_manifest_text(const std::string& id, const std::string& json) {
    plant("revisions/" + id, cr::manifest_purpose(id), json);
  }
  void plant_resource(const std::string& id, const std::string& data) {
    plant("objects/" + id, cr::resource_purpose(id), data);
  }
  // A revision with its resources, as an upload would leave them.
  void plant_revision(const cd::LocalSnapshot& s) {
    for (const auto& [id, data] : s.resources)
      plant_resource(id, std::string(data.begin(), data.end()));
    plant_manifest(s.manifest);
  }
  // The bytes of `vault/{vaultId}/<name>` as served, or nullopt when absent.
  std::optional<std::string> fetch(const std::string& name) {
    auto got = t().get(cr::remote_path(config_, name));
    EXPECT_TRUE(got.has_value()) << got.error().message;
    if (!got || !*got) return std::nullopt;
    return (*got)->body;
  }

 private:
  explicit Remote(ce::RemoteMode mode) : config_(remote_config(mode)), key_(test_key()) {}

  test_files::TempDir dir_{"velt-remote"};
  ce::StoredConfig config_;
  config_sync::crypto::Key key_;
  std::unique_ptr<test_webdav::Server> server_;
  std::optional<ct::WebDavTransport> transport_;
};

}  // namespace remote_test

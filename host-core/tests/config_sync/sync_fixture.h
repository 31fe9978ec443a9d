// Devices for the sync run tests: each a real data root (database, secret store, local sync
// state) with a small configuration model of its own, all configured for one vault on one
// loopback WebDAV server.
//
// The model keeps its items in one row of the device's database (namespace "syncTestModel",
// key "items"): an object keyed "<domain>:<id>" whose values hold the label, the payload, the
// two consent flags and, for an item with a body (a subagent's prompt), the body text, which
// goes to the server as the entity's one resource. It captures, applies and recovers as the
// configuration model does, over these items only.
//
// World pairs two such devices on one server, device A behind a fault proxy whose log tells
// which requests A made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/webdav_servers.h"
#include "engine_fixture.h"
#include "config_sync/crypto.h"
#include "config_sync/digest.h"
#include "config_sync/domains.h"
#include "config_sync/engine/approvals.h"
#include "config_sync/engine/config_store.h"
#include "config_sync/engine/coordinator.h"
#include "config_sync/engine/local_state.h"
#include "config_sync/engine/remote.h"
#include "config_sync/engine/remote_layout.h"
#include "config_sync/engine/sync_model.h"
#include "config_sync/transport/webdav.h"
#include "printers.h"
#include "runtime/queue.h"
#include "app/state.h"
#include "text/base64.h"

namespace sync_test {

namespace ce = config_sync::engine;
namespace cd = config_sync::domains;
namespace cr = config_sync::engine::remote;
namespace cc = config_sync::engine::coordinator;
namespace cp = config_sync::engine::progress;
namespace ct = config_sync::transport;
namespace fs = std::filesystem;

inline constexpr const char* kVaultId = "5e0f7a3c-1b2d-4e6f-8a9b-0c1d2e3f4a5b";
inline constexpr std::string_view kModelNs = "syncTestModel";
inline constexpr std::string_view kModelKey = "items";

inline config_sync::crypto::Key vault_key() {
  config_sync::crypto::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(31 + i * 7);
  return k;
}

// One item of the model.
struct Item {
  std::string label;
  json::Value payload = json::Value::object();
  bool requires_approval = false;
  bool mapping_required = false;
  std::optional<std::string> body{};
};

class KvModel : public ce::SyncModel {
 public:
  Result<cd::LocalSnapshot> capture(state::AppState& st, const config_sync::crypto::Key& key,
                                    const cd::CategorySelection& selection,
                                    const ce::StoredConfig&) override {
    events.push_back("capture");
    auto items = read_items(st);
    if (!items) return fail(std::move(items.error()));
    cd::LocalSnapshot s;
    s.manifest.revision_id = "local";
    s.manifest.created_at = db::now_rfc3339_offset();
    for (const auto& [k, v] : items->items()) {
      const size_t colon = k.find(':');
      const std::string domain = k.substr(0, colon);
      if (!selection.is_selected(domain)) continue;
      std::vector<std::string> resources;
      if (v.contains("body")) {
        const std::string body = v.at("body").get<std::string>();
        const std::string id = config_sync::crypto::object_id(key, body);
        s.resources[id] = std::vector<uint8_t>(body.begin(), body.end());
        resources.push_back(id);
      }
      s.manifest.entities.push_back(cd::entity(domain, k.substr(colon + 1),
                                               v.at("label").get<std::string>(), v.at("payload"),
                                               v.at("requiresApproval").get<bool>(), false,
                                               v.at("mappingRequired").get<bool>(), resources));
    }
    cd::sort_by_entity_key(s.manifest.entities);
    for (const auto& [id, bytes] : s.resources) s.manifest.resource_ids.push_back(id);
    return s;
  }

  Status apply_bundle(state::AppState& st, const ce::StoredConfig& config,
                      const config_sync::crypto::Key& key, const cd::RevisionManifest&,
                      const ce::PendingBundle& bundle, const cd::RevisionManifest*,
                      ce::PendingWrite*) override {
    events.push_back("apply");
    if (apply_error) return fail_text(*apply_error);
    auto items = read_items(st);
    if (!items) return fail(std::move(items.error()));
    const cd::CategorySelection chosen = ce::selection(config);
    for (const auto& e : bundle.manifest.entities) {
      if (!chosen.is_selected(e.domain)) continue;
      if (auto d = config.dismissed.find(ce::dismissal_key(e));
          d != config.dismissed.end() && d->second == ce::dismissal_digest(e))
        continue;
      bool waits = false;
      for (const auto& a : bundle.approvals)
        waits |= !a.approved && a.entity.domain == e.domain && a.entity.entity_id == e.entity_id;
      if (waits) continue;
      const std::string k = e.domain + ":" + e.entity_id;
      if (e.deleted) {
        items->erase(k);
        continue;
      }
      json::Value v = {{"label", e.label},
                       {"payload", e.payload},
                       {"requiresApproval", e.requires_approval},
                       {"mappingRequired", e.mapping_required}};
      if (!e.resource_ids.empty()) {
        auto r = bundle.resources.find(e.resource_ids.front());
        if (r == bundle.resources.end()) return fail_text("CONFIG_SYNC_INVALID: resource missing");
        v["body"] = std::string(r->second.begin(), r->second.end());
      }
      (*items)[k] = std::move(v);
    }
    if (auto s = st.db.kv_set(kModelNs, kModelKey, *items); !s) return s;
    if (auto s = ce::store_base(st, key, bundle.manifest); !s) return s;
    ce::PendingBundle rest = bundle;
    std::erase_if(rest.approvals, [](const ce::PendingApproval& a) { return a.approved; });
    if (rest.approvals.empty()) {
      if (auto s = ce::clear_pending(st); !s) return s;
    } else {
      rest.journal_state = std::string(ce::kJournalStaged);
      if (auto s = ce::store_pending(st, key, rest); !s) return s;
    }
    auto again = capture(st, key, ce::selection(config), config);
    if (!again) return fail(std::move(again.error()));
    ce::StoredConfig done = config;
    done.last_local_digest = cd::snapshot_digest(*again);
    done.last_success_at = db::now_instant();
    done.last_revision_id = bundle.remote_revision_id;
    done.local_change_seen_at.reset();
    ce::clear_error(done);
    return ce::save_config(st, done);
  }

  Status recover_import_journal(state::AppState& st, const ce::StoredConfig& config,
                                const config_sync::crypto::Key& key,
                                const ce::PendingBundle& bundle) override {
    events.push_back("recover");
    auto base = ce::load_base(st, key);
    if (!base) return fail(std::move(base.error()));
    cd::RevisionManifest local;
    if (bundle.local_before) {
      local = *bundle.local_before;
    } else if (*base) {
      local = **base;
    }
    return apply_bundle(st, config, key, local, bundle, *base ? &**base : nullptr, nullptr);
  }

  static Result<json::Value> read_items(state::AppState& st) {
    auto v = st.db.kv_get(kModelNs, kModelKey);
    if (!v) return fail(std::move(v.error()));
    return *v ? **v : json::Value::object();
  }

  std::vector<std::string> events;
  std::optional<std::string> apply_error;
};

// Keeps every report, in order.
class Recorder final : public cp::SyncProgressObserver {
 public:
  void report(const cp::SyncProgress& p) const override {
    seen.emplace_back(std::string(cp::phase_name(p.phase)), p.done, p.total, p.bytes_done,
                      p.bytes_total);
  }
  mutable std::vector<std::tuple<std::string, uint64_t, uint64_t, uint64_t, uint64_t>> seen;
};

// One device: its own data root and model, configured for the shared vault.
class Device {
 public:
  Device(const std::string& name, const std::string& endpoint, ce::RemoteMode mode)
      : root_("velt-sync-" + name) {
    auto opened = state::AppState::open(root_.path());
    EXPECT_TRUE(opened) << opened.error().message;
    shared_ = std::make_shared<state::SharedState>(std::move(*opened));
    ce::StoredConfig c;
    c.format = std::string(ce::kConfigFormat);
    c.version = ce::kConfigVersion;
    c.endpoint = endpoint;
    c.directory = "sync";
    c.device_label = name;
    c.device_id = ce::new_device_id();
    c.remote_mode = mode;
    c.categories = {{"credentials", false}, {"memory", false}};
    c.enabled = true;
    c.vault_id = kVaultId;
    c.vault_header = engine_test::sample_header(kVaultId);
    auto g = shared_->lock();
    EXPECT_TRUE(ce::save_config(*g, c));
    const auto key = vault_key();
    EXPECT_TRUE(g->secrets.set(ce::vault_key_ref(kVaultId),
                               text::base64_encode(std::span<const uint8_t>(key))));
    auto [tx, rx] = runtime::make_queue<std::string>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // One run with a silent observer unless one is given.
  Status sync(const cp::SyncProgressObserver* observer = nullptr, const cc::RetryWait& wait = {}) {
    const cp::NoSyncProgress quiet;
    return cc::sync_once(*shared_, tx_, observer ? *observer : quiet, model, wait);
  }

  ce::StoredConfig config() {
    auto g = shared_->lock();
    auto c = ce::load_config(*g);
    EXPECT_TRUE(c && *c);
    return **c;
  }
  void edit_config(const std::function<void(ce::StoredConfig&)>& change) {
    auto c = config();
    change(c);
    auto g = shared_->lock();
    ASSERT_TRUE(ce::save_config(*g, c));
  }

  json::Value items() {
    auto g = shared_->lock();
    auto v = KvModel::read_items(*g);
    EXPECT_TRUE(v);
    return v ? *v : json::Value();
  }
  void put(const std::string& domain, const std::string& id, Item item) {
    json::Value all = items();
    json::Value v = {{"label", item.label},
                     {"payload", item.payload},
                     {"requiresApproval", item.requires_approval},
                     {"mappingRequired", item.mapping_required}};
    if (item.body) v["body"] = *item.body;
    all[domain + ":" + id] = std::move(v);
    auto g = shared_->lock();
    ASSERT_TRUE(g->db.kv_set(kModelNs, kModelKey, all));
  }
  void remove(const std::string& domain, const std::string& id) {
    json::Value all = items();
    all.erase(domain + ":" + id);
    auto g = shared_->lock();
    ASSERT_TRUE(g->db.kv_set(kModelNs, kModelKey, all));
  }

  std::optional<ce::PendingBundle> pending() {
    auto g = shared_->lock();
    auto p = ce::load_pending(*g, vault_key());
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : std::nullopt;
  }
  void store_pending(const ce::PendingBundle& b) {
    auto g = shared_->lock();
    ASSERT_TRUE(ce::store_pending(*g, vault_key(), b));
  }
  // The folder of the local sync state files.
  fs::path state_folder() {
    auto g = shared_->lock();
    return ce::local_path(*g, "");
  }
  std::optional<cd::RevisionManifest> base() {
    auto g = shared_->lock();
    auto b = ce::load_base(*g, vault_key());
    EXPECT_TRUE(b);
    return b ? *b : std::nullopt;
  }
  // The digest a capture gives now.
  std::string digest() {
    auto g = shared_->lock();
    auto c = ce::load_config(*g);
    auto s = model.capture(*g, vault_key(), ce::selection(**c), **c);
    model.events.pop_back();
    return cd::snapshot_digest(*s);
  }

  // The `configSync.changed` notifications sent so far (params), oldest first.
  std::vector<json::Value> notifications() {
    std::vector<json::Value> out;
    while (auto line = rx_.try_recv()) {
      auto v = json::Value::parse(*line);
      EXPECT_EQ(v.at("method"), "configSync.changed");
      out.push_back(v.at("params"));
    }
    return out;
  }

  // Closes the data root and opens it again, as a host restarted over it does.
  void restart() {
    shared_.reset();
    auto opened = state::AppState::open(root_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    shared_ = std::make_shared<state::SharedState>(std::move(*opened));
  }

  state::SharedState& shared() { return *shared_; }
  const state::SharedStateHandle& handle() const { return shared_; }
  rpc::Outgoing& outgoing() { return tx_; }
  const fs::path& root() const { return root_.path(); }

  KvModel model;

 private:
  test_files::TempDir root_;
  std::shared_ptr<state::SharedState> shared_;
  rpc::Outgoing tx_;
  rpc::OutgoingReceiver rx_;
};

// A WebDAV server of one kind and a transport straight to it (for looking at what was written).
class Server {
 public:
  static std::unique_ptr<Server> start(test_webdav::Kind kind, std::string* why) {
    auto s = std::unique_ptr<Server>(new Server());
    s->on_disk_ = kind == test_webdav::Kind::kNephele;
    s->server_ = test_webdav::Server::start(kind, s->dir_.path(), why);
    if (!s->server_) return nullptr;
    ct::WebDavConfig c;
    c.endpoint = s->server_->url("/");
    c.directory = "sync";
    c.allow_insecure_http = true;
    auto t = ct::WebDavTransport::create(c);
    if (!t) {
      *why = t.error().message;
      return nullptr;
    }
    s->transport_.emplace(std::move(*t));
    s->config_.vault_id = kVaultId;
    s->config_.directory = "sync";
    if (auto made = cr::ensure_remote_collections(*s->transport_, s->config_); !made) {
      *why = made.error().message;
      return nullptr;
    }
    return s;
  }

  std::string url() const { return server_->url("/"); }
  test_webdav::Server& process() { return *server_; }
  const ct::WebDavTransport& t() const { return *transport_; }
  const ce::StoredConfig& config() const { return config_; }

  // The strict head's revision id, or none.
  std::optional<std::string> head() {
    auto h = cr::read_remote_head(t(), config_, vault_key());
    EXPECT_TRUE(h) << h.error().message;
    if (!h || !*h) return std::nullopt;
    return (*h)->head.revision_id;
  }
  Result<cd::RevisionManifest> revision(const std::string& id) {
    return cr::read_remote_manifest(t(), config_, vault_key(), id);
  }
  // Names under vault/{id}/<collection>.
  std::vector<std::string> names(const std::string& collection) {
    auto l = t().list_children(cr::remote_path(config_, collection));
    EXPECT_TRUE(l) << l.error().message;
    return l ? *l : std::vector<std::string>{};
  }
  // Writes a sealed file; straight into the served folder where this process owns it (Nephele),
  // which keeps histories of hundreds of revisions quick to craft.
  void plant(const std::string& name, const std::string& purpose, const std::string& plain) {
    auto sealed = config_sync::crypto::encrypt_with_key(vault_key(), purpose, kVaultId, plain);
    ASSERT_TRUE(sealed);
    if (on_disk_) {
      test_files::write(disk_path(name), *sealed);
      return;
    }
    auto put = t().put_unconditional(cr::remote_path(config_, name), *sealed);
    ASSERT_TRUE(put) << put.error().message;
  }
  // Empties the vault (served from disk only) and makes its collections again.
  void reset_vault() {
    ASSERT_TRUE(on_disk_);
    fs::remove_all(disk_path(""));
    auto made = cr::ensure_remote_collections(t(), config_);
    ASSERT_TRUE(made) << made.error().message;
  }
  void plant_manifest(const cd::RevisionManifest& m) {
    plant("revisions/" + m.revision_id, cr::manifest_purpose(m.revision_id), cr::serialize_json(m));
  }
  void plant_object(const std::string& id, const std::string& data) {
    plant("objects/" + id, cr::resource_purpose(id), data);
  }
  void plant_head(const std::string& revision_id) {
    plant("head", "head", cr::serialize_json(ce::head_for(revision_id)));
  }
  void plant_device_head(const std::string& device, const std::string& revision_id) {
    plant("heads/" + device, cr::append_head_purpose(device),
          cr::serialize_json(ce::head_for(revision_id)));
  }
  bool exists(const std::string& name) {
    if (on_disk_) return fs::exists(disk_path(name));
    auto got = t().get(cr::remote_path(config_, name));
    EXPECT_TRUE(got) << got.error().message;
    return got && *got;
  }

 private:
  Server() = default;
  fs::path disk_path(const std::string& name) const {
    return dir_.path() / "root" / config_.directory / cr::remote_path(config_, name);
  }

  bool on_disk_ = false;
  test_files::TempDir dir_{"velt-sync-server"};
  std::unique_ptr<test_webdav::Server> server_;
  std::optional<ct::WebDavTransport> transport_;
  ce::StoredConfig config_;
};

// A server, a fault proxy in front of it, device A talking through the proxy and device B
// talking to the server directly.
struct World {
  std::unique_ptr<Server> server;
  test_files::TempDir proxy_dir{"velt-sync-proxy"};
  std::unique_ptr<test_webdav::Server> proxy;
  std::unique_ptr<Device> a;
  std::unique_ptr<Device> b;

  static std::unique_ptr<World> make(test_webdav::Kind kind, ce::RemoteMode mode) {
    auto w = std::make_unique<World>();
    std::string why;
    w->server = Server::start(kind, &why);
    if (!w->server) {
      std::cerr << "WebDAV server cannot start: " << why << "\n";
      return nullptr;
    }
    w->proxy =
        test_webdav::Server::start(test_webdav::Kind::kFaultProxy, w->proxy_dir.path(), &why,
                                   w->server->url());
    if (!w->proxy) {
      std::cerr << "fault proxy cannot start: " << why << "\n";
      return nullptr;
    }
    w->a = std::make_unique<Device>("a", w->proxy->url("/"), mode);
    w->b = std::make_unique<Device>("b", w->server->url(), mode);
    return w;
  }

  // "METHOD path" of every request the proxy forwarded since the last call.
  std::vector<std::string> requests() {
    ct::WebDavConfig c;
    c.endpoint = proxy->url("/");
    c.allow_insecure_http = true;
    auto t = ct::WebDavTransport::create(c);
    EXPECT_TRUE(t);
    EXPECT_TRUE(t->get("end-of-requests"));
    std::vector<std::string> out;
    while (auto line = proxy->read_line(std::chrono::seconds(30))) {
      if (line->find("\"ack\"") != std::string::npos) continue;
      auto v = json::Value::parse(*line);
      const std::string path = v.at("path").get<std::string>();
      if (path == "/end-of-requests") return out;
      out.push_back(v.at("method").get<std::string>() + " " + path);
    }
    ADD_FAILURE() << "the proxy's log ended early";
    return out;
  }

  std::string head_path() const { return "/sync/vault/" + std::string(kVaultId) + "/head"; }
};

// Waits until the fault proxy acknowledged the rule line just sent.
inline bool send_rule(test_webdav::Server& proxy, const std::string& line) {
  if (!proxy.send_line(line)) return false;
  while (auto got = proxy.read_line(std::chrono::seconds(30))) {
    if (got->find("\"ack\"") != std::string::npos) return true;
  }
  return false;
}

}  // namespace sync_test

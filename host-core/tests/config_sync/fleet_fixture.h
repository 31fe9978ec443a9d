// Several devices on one loopback WebDAV server, each through a fault proxy of its own, synced
// with the host's own configuration model (capture and apply of skills, MCP servers and the
// application settings): what a user with three machines meets.
//
// Items are addressed by a short name: a global skill "<name>", an MCP server "<name>", and the
// application settings' keys. Requests of one device can be held at its proxy (hold / release)
// while another device syncs; a held sync runs on a thread of its own (Background).
//
// Global skills and MCP servers live in the folder the environment names
// (QUOR_AGENT_AGENTS_DIR), one for the whole process: every helper points it at its device's own
// folder first (enter), so two devices never work at the same moment; a held sync is past its
// capture when another device starts, and is pointed back before it is let go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_sync/engine/handlers.h"
#include "config_sync/engine/host_model.h"
#include "config_sync/engine/public_state.h"
#include "sync_fixture.h"

namespace sync_test {

namespace ch = config_sync::engine::handlers;

// Points the process's folder of global skills and MCP servers at the device's own.
inline void enter(Device& d) {
  ::setenv("QUOR_AGENT_AGENTS_DIR", (d.root() / "agents").c_str(), 1);
}

inline Status host_sync(Device& d) {
  enter(d);
  const cp::NoSyncProgress quiet;
  return cc::sync_once(d.shared(), d.outgoing(), quiet, ce::host_model());
}

// The settings row as the desktop keeps it ({} when none).
inline json::Value app_settings(Device& d) {
  auto g = d.shared().lock();
  auto v = g->db.get_setting("app");
  EXPECT_TRUE(v) << v.error().message;
  return v && *v ? **v : json::Value::object();
}

inline void set_app_key(Device& d, const std::string& key, const json::Value& value) {
  json::Value all = app_settings(d);
  all[key] = value;
  auto g = d.shared().lock();
  ASSERT_TRUE(g->db.set_setting("app", all));
}

inline std::optional<std::string> skill_body(Device& d, const std::string& name) {
  enter(d);
  auto g = d.shared().lock();
  auto doc = g->skills.read(name, agent_capabilities::CapabilityLevel::kGlobal, std::nullopt);
  EXPECT_TRUE(doc) << doc.error().message;
  if (!doc || !*doc) return std::nullopt;
  return (*doc)->body;
}

// Creates the global skill or rewrites its body.
inline void put_skill(Device& d, const std::string& name, const std::string& body) {
  enter(d);
  const bool exists = skill_body(d, name).has_value();
  auto g = d.shared().lock();
  user_skills::UserSkillInput in;
  in.name = name;
  in.body = body;
  in.description = "about " + name;
  if (exists) {
    auto r = g->skills.update(name, in);
    ASSERT_TRUE(r && *r) << (r ? "unknown skill" : r.error().message);
    return;
  }
  in.id = name;
  in.level = "global";
  auto r = g->skills.create(in);
  ASSERT_TRUE(r) << r.error().message;
}

inline std::vector<ce::PendingApproval> approvals(Device& d) {
  auto p = d.pending();
  return p ? p->approvals : std::vector<ce::PendingApproval>{};
}

inline json::Value public_state(Device& d) {
  enter(d);
  auto g = d.shared().lock();
  auto s = ce::public_state(*g, ce::host_model());
  EXPECT_TRUE(s) << s.error().message;
  return s ? *s : json::Value::object();
}

inline Status answer(Device& d, const ce::PendingApproval& a) {
  enter(d);
  auto r = ch::approve(d.handle(), {{"approvalId", a.approval_id}, {"digest", a.entity.digest}},
                       d.outgoing(), ce::host_model());
  if (!r) return fail(std::move(r.error()));
  return {};
}

// Approves every waiting change that is not a conflict copy (what a user who trusts their own
// devices does), one at a time.
inline void accept_changes(Device& d) {
  for (int guard = 0; guard < 64; ++guard) {
    const ce::PendingApproval* next = nullptr;
    auto list = approvals(d);
    for (const auto& a : list)
      if (!a.approved && a.reason != "conflict") next = &a;
    if (!next) return;
    auto r = answer(d, *next);
    ASSERT_TRUE(r) << r.error().message;
  }
  ADD_FAILURE() << "approvals do not end";
}

// The conflict copies waiting on a device, by the suffix of their ids (":local", ":remote", ...).
inline std::map<std::string, ce::PendingApproval> copies(Device& d, const std::string& domain) {
  std::map<std::string, ce::PendingApproval> out;
  for (const auto& a : approvals(d)) {
    if (a.entity.domain != domain) continue;
    auto base = ce::conflict_base_id(a.entity.entity_id);
    if (!base) continue;
    out.emplace(a.entity.entity_id.substr(base->size()), a);
  }
  return out;
}

// A server and the mode the devices use on it.
struct ServerSetup {
  const char* name;
  test_webdav::Kind kind;
  ce::RemoteMode mode;
};

struct Fleet {
  Fleet() {
    if (const char* v = std::getenv("QUOR_AGENT_AGENTS_DIR")) agents_before = v;
  }
  ~Fleet() {
    if (agents_before) {
      ::setenv("QUOR_AGENT_AGENTS_DIR", agents_before->c_str(), 1);
    } else {
      ::unsetenv("QUOR_AGENT_AGENTS_DIR");
    }
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  std::optional<std::string> agents_before;
  std::unique_ptr<Server> server;
  std::vector<std::unique_ptr<test_files::TempDir>> proxy_dirs;
  std::vector<std::unique_ptr<test_webdav::Server>> proxies;
  std::vector<std::unique_ptr<Device>> devices;
  ce::RemoteMode mode = ce::RemoteMode::Strict;

  // Null (with the reason on stderr) when a server or proxy cannot start.
  static std::unique_ptr<Fleet> make(test_webdav::Kind kind, ce::RemoteMode mode, int count) {
    auto f = std::make_unique<Fleet>();
    f->mode = mode;
    std::string why;
    f->server = Server::start(kind, &why);
    if (!f->server) {
      std::cerr << "WebDAV server cannot start: " << why << "\n";
      return nullptr;
    }
    for (int i = 0; i < count; ++i) {
      f->proxy_dirs.push_back(std::make_unique<test_files::TempDir>("velt-fleet-proxy"));
      auto proxy = test_webdav::Server::start(test_webdav::Kind::kFaultProxy,
                                              f->proxy_dirs.back()->path(), &why,
                                              f->server->url(), {"--quiet"});
      if (!proxy) {
        std::cerr << "fault proxy cannot start: " << why << "\n";
        return nullptr;
      }
      f->devices.push_back(
          std::make_unique<Device>("dev" + std::to_string(i), proxy->url("/"), mode));
      f->proxies.push_back(std::move(proxy));
    }
    return f;
  }

  Device& dev(size_t i) { return *devices.at(i); }

  // Holds the device's next write of its head (strict: the shared head; append-only: its own).
  bool hold_head(size_t i, const std::string& id) {
    const std::string prefix = "/sync/vault/" + std::string(kVaultId);
    const std::string path = mode == ce::RemoteMode::Strict
                                 ? prefix + "/head"
                                 : prefix + "/heads/" + dev(i).config().device_id;
    const json::Value rule = {{"action", "hold"}, {"id", id}, {"method", "PUT"}, {"path", path}};
    return send_rule(*proxies.at(i), rule.dump());
  }
  bool release(size_t i, const std::string& id) {
    return send_rule(*proxies.at(i), json::Value{{"release", id}}.dump());
  }
  bool rule(size_t i, const json::Value& r) { return send_rule(*proxies.at(i), r.dump()); }

  // Files under the vault's revisions, objects and heads.
  size_t server_files() {
    size_t n = listed("revisions") + listed("objects");
    if (mode == ce::RemoteMode::AppendOnly) n += listed("heads");
    return n;
  }

  // The number of names in a collection. The test's own listing is asked again after a failed
  // connection (a loaded machine drops one now and then); the devices' requests are not.
  size_t listed(const std::string& collection) {
    std::string last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto l = server->t().list_children(cr::remote_path(server->config(), collection));
      if (l) return l->size();
      last = l.error().message;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ADD_FAILURE() << "listing " << collection << ": " << last;
    return 0;
  }
};

// Waits for `done` with a deadline of 60 s, checking every 20 ms.
inline bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The bytes a copy's skill document holds, from the bundle's resources.
inline std::string copy_body(const ce::PendingBundle& bundle, const ce::PendingApproval& a) {
  auto it = bundle.resources.find(a.entity.payload.value("bodyResourceId", ""));
  if (it == bundle.resources.end()) return "";
  return std::string(it->second.begin(), it->second.end());
}

// Answers each conflict waiting on `d`, keeping the copy of the given suffix (":local" falls back
// to ":remote" where the device has no version of its own), then accepts the other changes.
// Fails the test on an id with two suffixes.
inline void answer_all(Device& d, const std::string& keep) {
  for (int guard = 0; guard < 32; ++guard) {
    std::optional<ce::PendingApproval> pick;
    for (const auto& a : approvals(d)) {
      auto plain = ce::conflict_base_id(a.entity.entity_id);
      if (!plain || a.approved) continue;
      EXPECT_FALSE(ce::conflict_base_id(*plain)) << "two suffixes: " << a.entity.entity_id;
      const std::string suffix = a.entity.entity_id.substr(plain->size());
      if (suffix == keep || (!pick && suffix == ":remote")) pick = a;
    }
    if (!pick) break;
    auto r = answer(d, *pick);
    ASSERT_TRUE(r) << r.error().message;
  }
  accept_changes(d);
}

// A sync on a thread of its own, for one whose request is held.
class Background {
 public:
  // The device is entered here, on the caller's thread, before the run starts.
  explicit Background(Device& d) : done_((enter(d), std::async(std::launch::async, [&d] {
                                     auto r = host_sync(d);
                                     return r ? std::string() : r.error().message;
                                   }))) {}
  // The run's error, empty on success.
  std::string wait() { return done_.get(); }
  bool finished() const {
    return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::future<std::string> done_;
};

// Syncs device `held` with its head write held at its proxy until `others` synced in full (each
// sync's error, empty for success, in `errors` when given; else they must succeed). A run that
// publishes nothing ends without reaching the hold.
inline void sync_held(Fleet& f, size_t held, const std::vector<size_t>& others,
                      std::vector<std::string>* errors = nullptr) {
  const size_t revisions = f.listed("revisions");
  ASSERT_TRUE(f.hold_head(held, "head"));
  Background run(f.dev(held));
  // Its revision is uploaded once it has read the remote; the head write comes next.
  ASSERT_TRUE(
      eventually([&] { return run.finished() || f.listed("revisions") > revisions; }));
  for (size_t o : others) {
    auto r = host_sync(f.dev(o));  // enters the other device: `held` is past its capture
    if (errors) {
      errors->push_back(r ? std::string() : r.error().message);
    } else {
      EXPECT_TRUE(r) << r.error().message;
    }
  }
  enter(f.dev(held));  // its apply captures again once it is let go
  // The rule goes first: a head write that arrives after the release (or a run that wrote none)
  // must not be held for good.
  ASSERT_TRUE(f.rule(held, {{"clear", true}}));
  ASSERT_TRUE(f.release(held, "head"));
  const std::string error = run.wait();
  if (errors) {
    errors->push_back(error);
  } else {
    EXPECT_EQ(error, "");
  }
}

}  // namespace sync_test

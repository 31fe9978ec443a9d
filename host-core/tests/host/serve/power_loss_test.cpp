// What the host answered stays true after a power loss, at every answer of a workload that makes
// each kind of durable change: hand-made changes, transcript appends and rewrites, reviewed
// Write and Edit calls and their rollback, deletions. The requests run through the request path
// as served (rpc::run_request, whose end forces what the request owes). A recorder under the file
// layer and SQLite (common/power_loss.h) keeps what was forced; at each answer, and before each
// force inside the requests that change files, the data root and the workspace are rebuilt as a
// power loss then could leave them, in several of the mixes POSIX allows, and a second host is
// started on them and checked:
//   * every acknowledged hand-made change is there, and nothing deleted comes back (listed,
//     read, found by search, or restored from its transcript);
//   * every session's transcript, messageCount and search agree once the start and the check of
//     every transcript are done, and each session whose count the host changed was reported
//     (app.health's dataRecovery for the start, "session.changed" for the check);
//   * a reviewed change is rolled back to exactly its recorded before state, or refused with the
//     file left as it was; an acknowledged change (not rolled back since) rolls back.
#include "common/power_loss.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/env.h"
#include "common/files.h"
#include "common/served_host.h"

namespace power_loss_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_files::PowerLoss;

using test_served::Host;

// A fresh folder, removed with everything in it at the end, in memory where the system has a
// memory file system: the recorder keeps what a force would make durable, so the device's own
// forces only cost time (hundreds of hosts start and force here).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix) {
    std::error_code ec;
    const fs::path base =
        ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
    std::string tmpl = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Each session's messageCount as the data root's database holds it, read from a copy in
// `scratch` (opening the database itself would recover its log before the host does).
std::map<std::string, int64_t> stored_counts(const fs::path& root, const fs::path& scratch) {
  std::map<std::string, int64_t> out;
  fs::create_directories(scratch);
  for (const char* name : {"tarn.sqlite", "tarn.sqlite-wal"})
    if (fs::exists(root / name)) fs::copy_file(root / name, scratch / name);
  const fs::path db_file = scratch / "tarn.sqlite";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, last_seq FROM sessions WHERE deleted_at IS NULL", -1,
                           &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
            sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Every file and folder under `root`, with the files' sizes.
std::string listing(const fs::path& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory()) {
      lines.push_back(rel + "/");
    } else {
      lines.push_back(rel + " " + std::to_string(it->file_size()));
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += "  " + l + "\n";
  return out;
}

json message(const std::string& id, const std::string& text) {
  return {
      {"id", id}, {"role", "user"}, {"createdAt", "2026-01-01T00:00:00.000Z"}, {"content", text}};
}

// A reviewed change as the workload made it, and what rolling it back must give.
struct Reviewed {
  std::string session;
  std::string snapshot;
  std::string before;  // the file before the change
  std::string after;   // the file after it
  bool acknowledged = false;
  bool rolled_back = false;  // rolled back by an acknowledged review.rollback
};

// What the answers so far promised.
struct Ledger {
  std::string kept;                   // the session that stays
  std::vector<std::string> messages;  // its messages, in order
  std::vector<Reviewed> reviewed;     // its reviewed changes, in order
};

class PowerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ws());
    test_files::write(ws() / "notes.txt", "alpha\nbeta\ngamma\n");
    fs::create_directories(other_project());
    fs::create_directories(home());
    home_env_.emplace("HOME", home().string());
    PowerLoss::install_vfs();
    host_.emplace(data_.path());
    ASSERT_TRUE(host_->open()) << host_->error();
    recorder_ = std::make_unique<PowerLoss>(std::vector<fs::path>{data_.path(), ws(), home()});
  }
  void TearDown() override {
    recorder_.reset();
    host_.reset();
    home_env_.reset();
  }

  fs::path ws() const { return work_ / "ws"; }
  fs::path other_project() const { return work_ / "other"; }
  // The user's home, where skills and MCP servers are kept.
  fs::path home() const { return work_ / "home"; }

  json call(const std::string& method, json params) {
    json r = host_->call(method, params);
    EXPECT_FALSE(r.contains("error")) << method << " " << params.dump() << ": " << r.dump();
    return r;
  }

  // The workload's text for a session: every message of it holds its token, and nothing else
  // does, so search counts its messages.
  static std::string token(int session) { return "tok" + std::to_string(session) + "zq"; }

  struct Step {
    std::string what;
    std::function<void()> act;
    // What its answer promised, on a host after a power loss (with the promises of every
    // answer up to the moment of the power loss).
    std::function<void(Host&, const Ledger&)> check;
    bool within = false;  // also try a power loss before each force the request makes
  };

  // A host on `snap` as `mix` leaves it, checked against every step in `done` (the acknowledged
  // ones) and the invariants that hold at any moment.
  void check_crash_state(const PowerLoss::Snapshot& snap, const PowerLoss::Mix& mix,
                         const std::vector<const Step*>& done, const Ledger& promised,
                         const Ledger& in_flight, const std::string& moment) {
    SCOPED_TRACE(moment + ", " + mix.name);
    ++states_;
    const fs::path image = images_.path() / std::to_string(states_);
    const fs::path root = image / "data";
    const fs::path image_ws = image / "ws";
    PowerLoss::materialize(snap, mix, {root, image_ws, image / "home"});
    const bool failed_before = HasFailure();
    const std::string left = listing(image);
    const auto before_start = stored_counts(root, image / "probe");
    {
      test_env::EnvGuard image_home("HOME", (image / "home").string());
      Host h(root);
      ASSERT_TRUE(h.open()) << h.error();
      for (const Step* d : done) {
        SCOPED_TRACE("acknowledged: " + d->what);
        d->check(h, promised);
      }
      check_transcripts_agree(h, before_start);
      check_messages(h, promised, in_flight);
      check_rollbacks(h, promised, image_ws);
    }
    // What the power loss left, to tell the host's fault from the test's.
    if (HasFailure() && !failed_before) ADD_FAILURE() << "the power loss left:\n" << left;
    fs::remove_all(image);
  }

  void check_transcripts_agree(Host& h, const std::map<std::string, int64_t>& before_start) {
    json health = h.call("app.health", json::object());
    std::set<std::string> reported;
    const json& followed = health["dataRecovery"]["transcripts"]["followedSessions"];
    if (followed.is_array())
      for (const auto& id : followed) reported.insert(id.get<std::string>());
    json listed = h.call("session.list", json::object());
    std::vector<std::string> ids;
    std::map<std::string, int64_t> at_start;
    for (const auto& s : listed["sessions"]) {
      ids.push_back(s["id"].get<std::string>());
      at_start[s["id"].get<std::string>()] = s["messageCount"].get<int64_t>();
    }
    h.check_transcripts(ids);
    for (const auto& n : h.notes("session.changed"))
      reported.insert(n["session"]["id"].get<std::string>());
    listed = h.call("session.list", json::object());
    for (const auto& s : listed["sessions"]) {
      const std::string id = s["id"].get<std::string>();
      SCOPED_TRACE("session " + id);
      const int64_t count = s["messageCount"].get<int64_t>();
      json got = h.call("session.get", {{"id", id}});
      ASSERT_TRUE(got["session"]["messages"].is_array()) << got.dump();
      EXPECT_EQ(static_cast<int64_t>(got["session"]["messages"].size()), count) << got.dump();
      for (const auto& m : got["session"]["messages"]) {
        EXPECT_EQ(m.dump().find("unreadable"), std::string::npos) << "damaged: " << m.dump();
      }
      // Search finds every message of the session that holds text of its own (not a tool's).
      if (auto it = tokens_.find(id); it != tokens_.end()) {
        std::set<std::string> texts, found_ids;
        for (const auto& m : got["session"]["messages"])
          if (m["role"] != "tool") texts.insert(m["id"].get<std::string>());
        json found = h.call("search.query", {{"query", it->second}, {"limit", 100}});
        for (const auto& hit : found["hits"])
          if (hit["sessionId"] == id) found_ids.insert(hit["messageId"].get<std::string>());
        EXPECT_EQ(found_ids, texts) << found.dump();
      }
      // A count the host changed is reported, but for a streamed reply that a start keeps from
      // its in-flight checkpoint (a message of its own, not a repair).
      int64_t replies = 0;
      for (const auto& m : got["session"]["messages"])
        replies += inflight_ids_.contains(m["id"].get<std::string>());
      auto stored = before_start.find(id);
      if (stored != before_start.end() && stored->second != count &&
          stored->second + replies != count) {
        EXPECT_TRUE(reported.contains(id))
            << "count " << stored->second << " -> " << count << " not reported";
      }
      if (at_start[id] != count) {
        EXPECT_TRUE(reported.contains(id));
      }
    }
  }

  // The kept session holds its messages as the last answer left them, or as the request in
  // flight (if any) leaves them.
  void check_messages(Host& h, const Ledger& promised, const Ledger& in_flight) {
    if (promised.kept.empty()) return;
    json got = h.call("session.get", {{"id", promised.kept}});
    std::vector<std::string> ids;
    for (const auto& m : got["session"]["messages"]) ids.push_back(m["id"].get<std::string>());
    if (ids != in_flight.messages) {
      EXPECT_EQ(ids, promised.messages) << got.dump();
    }
  }

  // Rolls back every reviewed change, newest first, on the image's workspace (put in the
  // workspace's place for the while, since a change names its absolute workspace).
  void check_rollbacks(Host& h, const Ledger& promised, const fs::path& image_ws) {
    if (promised.reviewed.empty()) return;
    const fs::path aside = work_ / "ws.live";
    recorder_->ignore_under(ws());
    fs::rename(ws(), aside);
    fs::rename(image_ws, ws());
    const fs::path file = ws() / "notes.txt";
    for (auto it = promised.reviewed.rbegin(); it != promised.reviewed.rend(); ++it) {
      const Reviewed& r = *it;
      SCOPED_TRACE("rollback of " + r.snapshot);
      const std::string was = fs::exists(file) ? test_files::read(file) : "<none>";
      json outcome =
          h.call("review.rollback", {{"sessionId", r.session}, {"snapshotId", r.snapshot}});
      const std::string is = fs::exists(file) ? test_files::read(file) : "<none>";
      const bool rolled = !outcome.contains("error") && outcome["status"] == "rolledBack";
      if (rolled) {
        EXPECT_EQ(is, r.before) << outcome.dump();
      } else {
        EXPECT_EQ(is, was) << "not rolled back, yet changed: " << outcome.dump();
      }
      // An acknowledged change, not rolled back since, whose file is as it left it, rolls back.
      if (r.acknowledged && !r.rolled_back && was == r.after) {
        EXPECT_TRUE(rolled) << outcome.dump();
      }
      if (r.rolled_back && !rolled) {
        EXPECT_EQ(is, r.before) << "an acknowledged rollback was undone: " << outcome.dump();
      }
    }
    fs::rename(ws(), image_ws);
    fs::rename(aside, ws());
    recorder_->ignore_under(std::nullopt);
  }

  // Runs the steps; after each answer, and before each force of a step marked `within`, the
  // crash states are checked.
  void run(const std::vector<Step>& steps) {
    std::vector<const Step*> done;
    const auto mixes = PowerLoss::mixes(2, 1);
    const auto within_mixes = PowerLoss::mixes(1, 101);
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      const Ledger before = ledger_;
      std::vector<PowerLoss::Snapshot> inside;
      std::mutex inside_mu;
      if (step.within) {
        recorder_->before_force = [&](platform::FileOp, const fs::path&) {
          auto s = recorder_->snapshot();
          std::lock_guard lock(inside_mu);
          inside.push_back(std::move(s));
        };
      }
      step.act();
      recorder_->before_force = nullptr;
      for (size_t i = 0; i < inside.size(); ++i)
        for (const auto& mix : within_mixes)
          check_crash_state(inside[i], mix, done, before, ledger_,
                            "before force " + std::to_string(i + 1) + " of " + step.what);
      done.push_back(&step);
      const auto snap = recorder_->snapshot();
      for (const auto& mix : mixes)
        check_crash_state(snap, mix, done, ledger_, ledger_, "after " + step.what);
    }
  }

  ScratchDir data_{"velt-power-loss-data"};
  ScratchDir work_{"velt-power-loss-ws"};
  ScratchDir images_{"velt-power-loss-images"};
  std::optional<test_env::EnvGuard> home_env_;
  std::optional<Host> host_;
  std::unique_ptr<PowerLoss> recorder_;
  std::set<std::string> inflight_ids_;         // replies the workload checkpointed in flight
  std::map<std::string, std::string> tokens_;  // session id -> the token its messages hold
  Ledger ledger_;
  int states_ = 0;
};

TEST_F(PowerLossTest, WhatTheHostAnsweredOutlivesAPowerLossAtAnyAnswer) {
  std::string gone, task;
  std::vector<std::string> removed_with_project;
  json gone_read;  // what the host answers to a read of the deleted session
  int appended = 0;
  const fs::path notes = ws() / "notes.txt";
  std::string& kept = ledger_.kept;

  auto append = [&](const std::string& session, int tok) {
    const std::string id = "m" + std::to_string(++appended);
    call("session.appendMessage",
         {{"sessionId", session}, {"message", message(id, "note " + id + " " + token(tok))}});
    return id;
  };
  // A reviewed Write or Edit of notes.txt through tools.execute, and its tool message appended
  // as the desktop appends it.
  auto reviewed_call = [&](const std::string& tool, json args) {
    const std::string call_id = "call-" + std::to_string(ledger_.reviewed.size() + 1);
    const std::string before = test_files::read(notes);
    json result = call("tools.execute", {{"sessionId", kept},
                                         {"toolCallId", call_id},
                                         {"toolName", tool},
                                         {"args", args},
                                         {"mode", "agent"}});
    ASSERT_EQ(result["ok"], true) << result.dump();
    const json review = result["content"]["review"];
    ASSERT_TRUE(review.is_object()) << result.dump();
    ledger_.reviewed.push_back(
        {kept, review["snapshotId"].get<std::string>(), before, test_files::read(notes), true});
    call("session.appendMessage", {{"sessionId", kept},
                                   {"message",
                                    {{"id", call_id},
                                     {"role", "tool"},
                                     {"toolCallId", call_id},
                                     {"createdAt", "2026-01-01T00:00:00.000Z"},
                                     {"content", "changed notes " + token(1)},
                                     {"toolResult", {{"details", {{"review", review}}}}}}}});
    ledger_.messages.push_back(call_id);
  };
  auto nothing = [](Host&, const Ledger&) {};

  std::vector<Step> steps = {
      {"settings.set",
       [&] {
         call("settings.set", {{"theme", "dark"}, {"largePasteThreshold", 1234}});
       },
       [](Host& h, const Ledger&) {
         json s = h.call("settings.get", json::object());
         EXPECT_EQ(s["theme"], "dark") << s.dump();
         EXPECT_EQ(s["largePasteThreshold"], 1234) << s.dump();
       }},
      {"secrets.set",
       [&] {
         call("secrets.set", {{"secretRef", "kept"}, {"value", "v1"}});
         call("secrets.set", {{"secretRef", "gone"}, {"value", "v2"}});
       },
       [](Host& h, const Ledger&) {
         EXPECT_EQ(h.call("secrets.has", {{"secretRef", "kept"}}), (json{{"has", true}}));
       },
       true},
      {"session.create in the workspace",
       [&] {
         const std::string id =
             call("session.create",
                  {{"title", "kept"}, {"projectPath", ws().string()}})["session"]["id"]
                 .get<std::string>();
         tokens_[id] = token(1);
         call("session.configure", {{"id", id}, {"mode", "agent"}, {"permissionMode", "auto"}});
         kept = id;
       },
       [](Host& h, const Ledger& promised) {
         json got = h.call("session.get", {{"id", promised.kept}});
         EXPECT_EQ(got["session"]["permissionMode"], "auto") << got.dump();
       }},
      {"session.appendMessage x3",
       [&] {
         for (int i = 0; i < 3; ++i) ledger_.messages.push_back(append(kept, 1));
       },
       nothing},
      {"session.saveInflightMessage",
       [&] {
         json saved =
             call("session.saveInflightMessage", {{"sessionId", kept},
                                                  {"message",
                                                   {{"id", "a1"},
                                                    {"role", "assistant"},
                                                    {"createdAt", "2026-01-01T00:00:01.000Z"},
                                                    {"content", "streaming " + token(1)}}}});
         EXPECT_EQ(saved["saved"], true) << saved.dump();
         inflight_ids_.insert("a1");
         ledger_.messages.push_back("a1");
       },
       nothing, true},
      {"session.appendMessage of the streamed reply",
       [&] {
         call("session.appendMessage", {{"sessionId", kept},
                                        {"message",
                                         {{"id", "a1"},
                                          {"role", "assistant"},
                                          {"createdAt", "2026-01-01T00:00:01.000Z"},
                                          {"content", "streamed " + token(1)}}}});
       },
       nothing, true},
      {"session.create, append (deleted later)",
       [&] {
         gone = call("session.create", {{"title", "gone"}})["session"]["id"].get<std::string>();
         tokens_[gone] = token(2);
         append(gone, 2);
         append(gone, 2);
       },
       nothing},
      {"scheduled.create",
       [&] {
         task = call("scheduled.create", {{"title", "nightly"}, {"prompt", "sweep"}})["task"]["id"]
                    .get<std::string>();
       },
       [&](Host& h, const Ledger&) {
         json listed = h.call("scheduled.list", json::object());
         EXPECT_NE(listed.dump().find(task), std::string::npos) << listed.dump();
       }},
      {"Write (reviewed)",
       [&] {
         reviewed_call("Write", {{"path", "notes.txt"}, {"content", "one\ntwo\nthree\n"}});
       },
       nothing, true},
      {"Edit (reviewed)",
       [&] {
         json read = call("tools.execute", {{"sessionId", kept},
                                            {"toolCallId", "read-1"},
                                            {"toolName", "Read"},
                                            {"args", {{"path", "notes.txt"}}},
                                            {"mode", "agent"}});
         reviewed_call(
             "Edit",
             {{"path", "notes.txt"}, {"tag", read["content"]["tag"]}, {"ops", "PUT 2.=2:\n+TWO"}});
       },
       nothing, true},
      {"session.replaceMessages",
       [&] {
         // The first message goes, one comes in its place.
         json got = call("session.get", {{"id", kept}});
         json list = json::array();
         for (const auto& m : got["session"]["messages"])
           if (m["id"] != ledger_.messages.front()) list.push_back(m);
         list.push_back(message("m-new", "replaced in " + token(1)));
         call("session.replaceMessages", {{"sessionId", kept}, {"messages", list}});
         ledger_.messages.erase(ledger_.messages.begin());
         ledger_.messages.push_back("m-new");
       },
       nothing, true},
      {"review.rollback of the Edit",
       [&] {
         json outcome = call("review.rollback", {{"sessionId", kept},
                                                 {"snapshotId", ledger_.reviewed.back().snapshot}});
         ASSERT_EQ(outcome["status"], "rolledBack") << outcome.dump();
         ledger_.reviewed.back().rolled_back = true;
       },
       nothing, true},
      {"session.delete",
       [&] {
         call("session.delete", {{"id", gone}});
         gone_read = host_->call("session.get", {{"id", gone}});
       },
       [&](Host& h, const Ledger&) {
         json listed = h.call("session.list", json::object());
         for (const auto& s : listed["sessions"])
           EXPECT_NE(s["id"].get<std::string>(), gone) << "came back";
         json found = h.call("search.query", {{"query", token(2)}});
         EXPECT_TRUE(found["hits"].empty()) << found.dump();
         EXPECT_EQ(h.call("session.get", {{"id", gone}}), gone_read) << "came back";
       },
       true},
      {"secrets.delete",
       [&] {
         call("secrets.delete", {{"secretRef", "gone"}});
       },
       [](Host& h, const Ledger&) {
         EXPECT_EQ(h.call("secrets.has", {{"secretRef", "gone"}}), (json{{"has", false}}));
       },
       true},
      {"skills.create, skills.setEnabled",
       [&] {
         call("skills.create", {{"id", "notes"}, {"name", "Notes"}, {"body", "Keep notes."}});
         call("skills.setEnabled", {{"id", "notes"}, {"enabled", false}});
       },
       [](Host& h, const Ledger&) {
         json listed = h.call("skills.list", json::object());
         bool found = false;
         for (const auto& s : listed["skills"]) {
           if (s["id"] != "notes") continue;
           found = true;
           EXPECT_EQ(s["enabled"], false) << s.dump();
         }
         EXPECT_TRUE(found) << listed.dump();
       },
       true},
      {"mcp.upsert",
       [&] {
         call("mcp.upsert", {{"id", "docs"},
                             {"label", "Docs"},
                             {"transport", "http"},
                             {"url", "https://docs.example/mcp"}});
       },
       [](Host& h, const Ledger&) {
         json listed = h.call("mcp.list", json::object());
         EXPECT_NE(listed.dump().find("https://docs.example/mcp"), std::string::npos)
             << listed.dump();
       }},
      {"projects.create, two sessions in it, projects.remove",
       [&] {
         call("projects.create", {{"path", other_project().string()}});
         for (int i = 0; i < 2; ++i) {
           const std::string id =
               call("session.create", {{"title", "in the project"},
                                       {"projectPath", other_project().string()}})["session"]["id"]
                   .get<std::string>();
           call("session.appendMessage", {{"sessionId", id},
                                          {"message",
                                           {{"id", "p" + std::to_string(i)},
                                            {"role", "user"},
                                            {"createdAt", "2026-01-03T00:00:00.000Z"},
                                            {"content", "in the removed project"}}}});
           removed_with_project.push_back(id);
         }
         call("projects.remove", {{"path", other_project().string()}});
       },
       [&](Host& h, const Ledger&) {
         json listed = h.call("projects.list", json::object());
         EXPECT_EQ(listed.dump().find(other_project().string()), std::string::npos) << "came back";
         json sessions = h.call("session.list", json::object());
         for (const std::string& id : removed_with_project)
           EXPECT_EQ(sessions.dump().find(id), std::string::npos) << "session came back";
       }},
  };
  run(steps);
  EXPECT_GT(states_, 50);
}

}  // namespace

}  // namespace power_loss_test

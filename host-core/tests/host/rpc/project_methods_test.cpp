// The workspace, project, project-group and memory methods through rpc::handle_request on a
// real application state (database, transcripts, scratch folders and project folders in a
// temporary data root), and the handshake's reopening of the last workspace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/files.h"
#include "common/method_calls.h"
#include "rpc/dispatch.h"
#include "runtime/queue.h"
#include "app/state.h"

namespace project_methods_test {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

json E(int code, const char* word, const std::string& message) {
  return json{{"code", code}, {"errorCode", word}, {"message", message}};
}

class ProjectMethods : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    open_host();
  }
  void TearDown() override { close(); }

  // Opens the application state over the data root (again) and does the handshake.
  void open_host() {
    close();
    ASSERT_TRUE(open(data_));
  }

  // A fresh folder under the temporary root; its canonical path.
  std::string folder(const std::string& name) {
    fs::create_directories(tmp_ / name);
    return fs::canonical(tmp_ / name).string();
  }
  int64_t sql_i64(const std::string& sql) {
    auto st = state_->lock();
    auto v = st->db.conn.query_i64(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
    return v ? *v : -1;
  }
  void sql(const std::string& text) {
    auto st = state_->lock();
    auto done = st->db.conn.execute_batch(text);
    ASSERT_TRUE(done) << text << ": " << done.error().message;
  }
  // A scheduled task whose configuration binds it to `workspace` (raw JSON text of the value).
  void add_task(const std::string& id, const std::string& workspace_json) {
    sql("INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) "
        "VALUES ('" +
        id + "', 't', 'p', '{\"workspacePath\":" + workspace_json + "}', 1, 1)");
  }
  std::string new_session(const std::string& project) {
    return ok("session.create", {{"projectPath", project}})["session"]["id"].get<std::string>();
  }
  json project_paths() {
    json paths = json::array();
    const json listed = ok("projects.list");
    for (const json& p : listed["projects"]) paths.push_back(p["path"]);
    return paths;
  }
  // The group (by id) as listed, or null.
  json listed_group(const std::string& id) {
    const json listed = ok("project.groups.list");
    for (const json& g : listed["groups"])
      if (g["id"] == id) return g;
    return nullptr;
  }
  size_t hashline_sessions() { return state_->lock()->hashline->session_count(); }
  void remember_hashline(const std::string& session) {
    state_->lock()->hashline->put_register(session, "r", {"line"});
  }

  test_files::TempDir tmp_{"velt-project-methods"};
  fs::path data_ = tmp_ / "data";
};

// Refusals decided by the parameters, and storage refusals mapped by each method's rule.
TEST_F(ProjectMethods, ParameterAndStorageErrors) {
  struct Case {
    const char* method;
    json params;
    json want;
  } cases[] = {
      // clang-format off
      {"workspace.set", json::object(), E(1002, "INVALID_PARAMS", "path required")},
      {"workspace.set", {{"path", 5}}, E(1002, "INVALID_PARAMS", "path required")},
      {"workspace.set", {{"path", "  "}}, E(1000, "INTERNAL", "project path must not be blank")},
      {"projects.create", {{"path", nullptr}}, E(1002, "INVALID_PARAMS", "path required")},
      {"projects.create", {{"path", " \t"}}, E(1002, "INVALID_PARAMS", "project path must not be blank")},
      {"projects.remove", json::array(), E(1002, "INVALID_PARAMS", "path required")},
      {"projects.remove", {{"path", "   "}}, E(1002, "INVALID_PARAMS", "path required")},
      {"project.group.create", {{"folders", json::array()}}, E(1002, "INVALID_PARAMS", "name required")},
      {"project.group.create", {{"name", "g"}}, E(1002, "INVALID_PARAMS", "folders required")},
      {"project.group.create", {{"name", "g"}, {"folders", "/a"}}, E(1002, "INVALID_PARAMS", "folders required")},
      {"project.group.create", {{"name", "g"}, {"folders", nullptr}}, E(1002, "INVALID_PARAMS", "folders required")},
      {"project.group.create", {{"name", " "}, {"folders", json::array()}}, E(1002, "INVALID_PARAMS", "project group name must not be blank")},
      {"project.group.create", {{"name", "g"}, {"folders", {1, 2}}}, E(1002, "INVALID_PARAMS", "project group requires at least one folder")},
      {"project.group.update", {{"name", "n"}, {"folders", json::array()}}, E(1002, "INVALID_PARAMS", "groupId required")},
      {"project.group.update", {{"groupId", "g"}, {"folders", json::array()}}, E(1002, "INVALID_PARAMS", "name required")},
      {"project.group.update", {{"groupId", "g"}, {"name", "n"}}, E(1002, "INVALID_PARAMS", "folders required")},
      {"project.group.update", {{"groupId", "nope"}, {"name", "n"}, {"folders", {"/"}}}, E(1002, "INVALID_PARAMS", "project group not found")},
      {"project.group.rename", {{"groupId", "g"}}, E(1002, "INVALID_PARAMS", "name required")},
      {"project.group.rename", {{"groupId", "nope"}, {"name", "n"}}, E(1002, "INVALID_PARAMS", "project group not found")},
      {"project.group.context", {{"path", 1}}, E(1002, "INVALID_PARAMS", "path required")},
      {"project.group.memory.get", json::object(), E(1002, "INVALID_PARAMS", "groupId required")},
      {"project.group.memory.get", {{"groupId", "nope"}}, E(1002, "INVALID_PARAMS", "project group not found")},
      {"project.group.memory.set", {{"groupId", "g"}}, E(1002, "INVALID_PARAMS", "entries required")},
      {"project.group.memory.set", {{"groupId", "nope"}, {"entries", json::array()}}, E(1002, "INVALID_PARAMS", "project group not found")},
      {"project.group.instructions.get", {{"groupId", false}}, E(1002, "INVALID_PARAMS", "groupId required")},
      {"project.group.instructions.get", {{"groupId", "nope"}}, E(1002, "INVALID_PARAMS", "project group not found")},
      {"project.group.instructions.set", {{"groupId", "g"}}, E(1002, "INVALID_PARAMS", "content required")},
      {"project.group.instructions.set", {{"groupId", "g"}, {"content", nullptr}}, E(1002, "INVALID_PARAMS", "content required")},
      {"project.memory.get", json::object(), E(1002, "INVALID_PARAMS", "path required")},
      {"project.memory.get", {{"path", ""}}, E(1002, "INVALID_PARAMS", "project path must not be blank")},
      {"project.memory.set", {{"content", "c"}}, E(1002, "INVALID_PARAMS", "path required")},
      {"project.memory.set", {{"path", "/p"}}, E(1002, "INVALID_PARAMS", "content required")},
      {"project.memory.set", {{"path", "/p"}, {"content", 5}}, E(1002, "INVALID_PARAMS", "content required")},
      {"project.memory.set", {{"path", "/p"}, {"entries", nullptr}, {"content", "c"}}, E(1002, "INVALID_PARAMS", "project memory entries must be an array")},
      {"project.memory.set", {{"path", "/p"}, {"entries", {{{"title", "t"}}}}}, E(1002, "INVALID_PARAMS", "project memory entry id required")},
      {"project.memory.set", {{"path", " "}, {"content", "c"}}, E(1002, "INVALID_PARAMS", "project path must not be blank")},
      // clang-format on
  };
  for (const Case& c : cases)
    EXPECT_EQ(error(c.method, c.params), c.want) << c.method << " " << c.params.dump();
  // None of the refusals created a project row.
  EXPECT_EQ(project_paths(), json::array());
}

TEST_F(ProjectMethods, WorkspaceSetGetClearRemembersTheProject) {
  const std::string real = folder("app");
  fs::create_directory_symlink(real, tmp_ / "link");
  EXPECT_EQ(ok("workspace.get"), json({{"workspace", nullptr}}));

  remember_hashline("s1");
  const json set = ok("workspace.set", {{"path", (tmp_ / "link").string() + "/"}});
  EXPECT_EQ(set, json({{"workspace", {{"name", "app"}, {"path", real}}}}));
  EXPECT_EQ(hashline_sessions(), 0u);
  EXPECT_EQ(ok("workspace.get"), set);
  const json projects = ok("projects.list")["projects"];
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["path"], real);
  EXPECT_EQ(projects[0]["name"], "app");
  {
    auto st = state_->lock();
    auto stored = st->db.kv_get("app", "currentProjectId");
    ASSERT_TRUE(stored && *stored);
    EXPECT_TRUE((*stored)->is_number_integer());
    EXPECT_EQ(**stored, projects[0]["id"]);
  }

  // Setting an existing project's folder marks it opened again.
  sql("UPDATE projects SET last_opened_at = 1");
  ok("workspace.set", {{"path", real}});
  EXPECT_GT(ok("projects.list")["projects"][0]["lastOpenedAt"].get<int64_t>(), 1);
  EXPECT_EQ(project_paths().size(), 1u);

  remember_hashline("s2");
  EXPECT_EQ(ok("workspace.clear"), json({{"ok", true}}));
  EXPECT_EQ(hashline_sessions(), 0u);
  EXPECT_EQ(ok("workspace.get"), json({{"workspace", nullptr}}));
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM kv WHERE ns = 'app' AND key = 'currentProjectId'"), 0);
  // The project stays known.
  EXPECT_EQ(project_paths(), json::array({real}));
}

TEST_F(ProjectMethods, WorkspaceStaysOpenWhenItsProjectCannotBeRecorded) {
  EXPECT_EQ(error("workspace.set", {{"path", " "}}),
            E(1000, "INTERNAL", "project path must not be blank"));
  EXPECT_EQ(ok("workspace.get")["workspace"]["path"], " ");

  const std::string real = folder("kept");
  sql("CREATE TRIGGER no_kv BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'kv refused'); END");
  EXPECT_EQ(error("workspace.set", {{"path", real}}), E(1000, "INTERNAL", "kv refused"));
  EXPECT_EQ(ok("workspace.get")["workspace"]["path"], real);
  EXPECT_EQ(project_paths(), json::array({real}));
}

TEST_F(ProjectMethods, HandshakeReopensTheRememberedWorkspace) {
  const std::string real = folder("proj");
  fs::create_directory_symlink(real, tmp_ / "via-link");
  ok("workspace.set", {{"path", (tmp_ / "via-link").string()}});
  const int64_t id = sql_i64("SELECT id FROM projects");

  open_host();
  EXPECT_EQ(ok("workspace.get"), json({{"workspace", {{"name", "proj"}, {"path", real}}}}));

  // Stored forms: an integer or a decimal string reopen; anything else leaves none open.
  struct Case {
    json stored;
    bool reopens;
  } cases[] = {
      {json(id), true},
      {json("+" + std::to_string(id)), true},
      {json(std::to_string(id)), true},
      {json(" " + std::to_string(id)), false},
      {json(static_cast<double>(id)), false},
      {json(id + 100), false},
      {json(nullptr), false},
  };
  for (const Case& c : cases) {
    {
      auto st = state_->lock();
      ASSERT_TRUE(st->db.kv_set("app", "currentProjectId", c.stored));
    }
    open_host();
    EXPECT_EQ(ok("workspace.get")["workspace"].is_null(), !c.reopens) << c.stored.dump();
  }

  ok("workspace.set", {{"path", real}});
  ok("workspace.clear");
  open_host();
  EXPECT_EQ(ok("workspace.get"), json({{"workspace", nullptr}}));
}

// The handshake keeps what it read about the last project until anything is committed to the
// database; a write that reaches the file in any way shows in the next handshake.
TEST_F(ProjectMethods, HandshakeSeesEveryWriteToTheRememberedProject) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c"), d = folder("d"),
                    e = folder("e");
  // The folder the handshake opens, with the open workspace forgotten first (the handshake only
  // ever opens one); null when it opens none.
  auto reopened = [&]() -> json {
    state_->lock()->workspace.clear();
    ok("app.handshake", {{"protocolVersion", 11}});
    const json ws = ok("workspace.get")["workspace"];
    return ws.is_null() ? json() : ws["path"];
  };
  ok("workspace.set", {{"path", a}});
  const int64_t id_a = sql_i64("SELECT id FROM projects WHERE path = '" + a + "'");
  EXPECT_EQ(reopened(), a);
  EXPECT_EQ(reopened(), a);
  const fs::path file = data_ / "tarn.sqlite";

  struct Step {
    const char* what;
    std::function<void()> write;
    json opens;
  } steps[] = {
      {"a method", [&] { ok("workspace.set", {{"path", b}}); }, b},
      {"the key-value table",
       [&] { ASSERT_TRUE(state_->lock()->db.kv_set("app", "currentProjectId", id_a)); }, a},
      {"SQL moving the project",
       [&] { sql("UPDATE projects SET path = '" + c + "' WHERE id = " + std::to_string(id_a)); },
       c},
      {"another connection of this process",
       [&] {
         auto other = db::Connection::open(file);
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->execute("UPDATE projects SET path = ?1 WHERE id = ?2", d, id_a));
       },
       d},
      {"another process",
       [&] {
         const std::string cmd =
             "python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
             "c.execute(\"UPDATE projects SET path = ? WHERE id = ?\", (sys.argv[2], "
             "int(sys.argv[3]))); c.commit()' '" +
             file.string() + "' '" + e + "' " + std::to_string(id_a);
         ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
       },
       e},
      {"a transaction still open on the host's connection",
       [&] {
         sql("BEGIN; UPDATE projects SET path = '" + a + "' WHERE id = " + std::to_string(id_a));
       },
       a},
      {"its rollback", [&] { sql("ROLLBACK"); }, e},
      {"the project's removal", [&] { ok("projects.remove", {{"path", e}}); }, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    EXPECT_EQ(reopened(), step.opens);
    EXPECT_EQ(reopened(), step.opens);
  }
}

TEST_F(ProjectMethods, CreateAnswersTheExistingRowUnchanged) {
  const std::string dir = folder("same");
  const json first = ok("projects.create", {{"path", dir}})["project"];
  EXPECT_EQ(first["path"], dir);
  EXPECT_EQ(first["name"], "same");
  EXPECT_EQ(first["pinned"], false);
  sql("UPDATE projects SET last_opened_at = 7");
  const json second = ok("projects.create", {{"path", dir + "/"}})["project"];
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["lastOpenedAt"], 7);
  // A folder that does not exist is still registered under the text given.
  EXPECT_EQ(ok("projects.create", {{"path", "/no/such/folder/"}})["project"]["path"],
            "/no/such/folder");
}

// A project with two sessions, a bound scheduled task, memory and membership in a group of
// three roots.
class ProjectRemoval : public ProjectMethods {
 protected:
  void SetUp() override {
    ProjectMethods::SetUp();
    a_ = folder("a");
    b_ = folder("b");
    c_ = folder("c");
    group_ =
        ok("project.group.create", {{"name", "trio"}, {"folders", {a_, b_, c_}}})["group"]["id"];
    s1_ = new_session(a_);
    s2_ = new_session(a_);
    other_ = new_session(b_);
    add_task("bound", "\"" + a_ + "/\"");
    add_task("elsewhere", "\"" + b_ + "\"");
    ok("project.memory.set", {{"path", a_}, {"content", "remember a"}});
    scratch_ = ok("session.getScratchPath", {{"sessionId", s1_}})["path"];
    test_files::write(fs::path(scratch_) / "note.txt", "x");
    remember_hashline(s1_);
  }

  // Nothing of the project changed.
  void expect_untouched() {
    EXPECT_EQ(project_paths().size(), 3u);
    EXPECT_EQ(listed_group(group_)["roots"].size(), 3u);
    EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM sessions"), 3);
    EXPECT_EQ(sql_i64("SELECT SUM(enabled) FROM scheduled_tasks"), 2);
    EXPECT_TRUE(fs::exists(fs::path(scratch_) / "note.txt"));
    EXPECT_EQ(ok("project.memory.get", {{"path", a_}})["memory"]["content"], "remember a");
  }

  std::string a_, b_, c_, group_, s1_, s2_, other_, scratch_;
};

TEST_F(ProjectRemoval, RefusedWhileASessionHasARunningTurn) {
  const std::string turn = ok("session.beginTurn", {{"sessionId", s2_}})["turnId"];
  EXPECT_EQ(error("projects.remove", {{"path", a_}}),
            E(1008, "CONFLICT", "project has running sessions"));
  expect_untouched();
  EXPECT_EQ(hashline_sessions(), 1u);

  ok("session.endTurn", {{"turnId", turn}});
  EXPECT_EQ(ok("projects.remove", {{"path", a_}}),
            json({{"removed", true}, {"sessionsRemoved", 2}}));
}

TEST_F(ProjectRemoval, RefusedWhileABoundScheduledTaskRuns) {
  sql("INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('r1', 'bound', "
      "'running', 1)");
  EXPECT_EQ(error("projects.remove", {{"path", a_}}),
            E(1008, "CONFLICT", "project has running scheduled tasks"));
  expect_untouched();

  // A run of a task bound elsewhere, or a finished run, does not hold the project.
  sql("UPDATE task_runs SET status = 'completed'");
  sql("INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('r2', 'elsewhere', "
      "'running', 2)");
  EXPECT_EQ(ok("projects.remove", {{"path", a_}})["removed"], true);
}

TEST_F(ProjectRemoval, RemovesSessionsTasksGroupMembershipAndMemory) {
  sql("UPDATE scheduled_tasks SET updated_at = 1");
  EXPECT_EQ(ok("projects.remove", {{"path", a_}}),
            json({{"removed", true}, {"sessionsRemoved", 2}}));

  json remaining = project_paths();
  std::sort(remaining.begin(), remaining.end());
  EXPECT_EQ(remaining, json::array({b_, c_}));
  const json group = listed_group(group_);
  ASSERT_FALSE(group.is_null());
  EXPECT_EQ(group["roots"].size(), 2u);
  EXPECT_EQ(group["primaryPath"], b_);
  // The other project's session stays; the removed ones are gone with their side data.
  json ids = json::array();
  const json sessions = ok("session.list");
  for (const json& s : sessions["sessions"]) ids.push_back(s["id"]);
  EXPECT_EQ(ids, json::array({other_}));
  EXPECT_FALSE(fs::exists(scratch_));
  EXPECT_EQ(hashline_sessions(), 0u);
  // The bound task is disabled, not deleted; the other one is untouched.
  EXPECT_EQ(sql_i64("SELECT enabled FROM scheduled_tasks WHERE id = 'bound'"), 0);
  EXPECT_GT(sql_i64("SELECT updated_at FROM scheduled_tasks WHERE id = 'bound'"), 1);
  EXPECT_EQ(sql_i64("SELECT enabled + updated_at FROM scheduled_tasks WHERE id = 'elsewhere'"), 2);
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM kv WHERE ns = 'projectMemory'"), 0);

  // Removing again finds nothing.
  EXPECT_EQ(ok("projects.remove", {{"path", a_}}),
            json({{"removed", false}, {"sessionsRemoved", 0}}));
}

TEST_F(ProjectMethods, RemoveTheOnlyRootDeletesTheGroup) {
  const std::string solo = folder("solo");
  const std::string id =
      ok("project.group.create", {{"name", "one"}, {"folders", {solo}}})["group"]["id"];
  ok("project.group.instructions.set", {{"groupId", id}, {"content", "be brief"}});
  ok("project.group.memory.set",
     {{"groupId", id}, {"entries", {{{"id", "e"}, {"title", "t"}, {"content", "c"}}}}});
  EXPECT_EQ(ok("projects.remove", {{"path", solo}}),
            json({{"removed", true}, {"sessionsRemoved", 0}}));
  EXPECT_TRUE(listed_group(id).is_null());
  EXPECT_EQ(ok("project.groups.list")["groups"], json::array());
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM kv WHERE ns LIKE 'projectGroup%'"), 0);
}

TEST_F(ProjectMethods, RemoveUnregisteredGoneAndLinkedFolders) {
  EXPECT_EQ(ok("projects.remove", {{"path", (tmp_ / "never").string()}}),
            json({{"removed", false}, {"sessionsRemoved", 0}}));

  // A folder removed from disk is still removed by the path it was registered under.
  const std::string gone = folder("gone");
  const std::string s = new_session(gone);
  fs::remove(gone);
  EXPECT_EQ(ok("projects.remove", {{"path", gone + "/"}}),
            json({{"removed", true}, {"sessionsRemoved", 1}}));
  EXPECT_EQ(sql_i64("SELECT COUNT(*) FROM sessions WHERE id = '" + s + "'"), 0);

  // A link names the folder it leads to.
  const std::string real = folder("real");
  fs::create_directory_symlink(real, tmp_ / "alias");
  ok("projects.create", {{"path", real}});
  EXPECT_EQ(ok("projects.remove", {{"path", (tmp_ / "alias").string()}})["removed"], true);
  EXPECT_EQ(project_paths(), json::array());
}

TEST_F(ProjectMethods, GroupsCreateUpdateRenameAndContext) {
  const std::string a = folder("ga"), b = folder("gb"), c = folder("gc");
  const json created =
      ok("project.group.create", {{"name", "Pair"}, {"folders", {a, 5, b}}})["group"];
  const std::string id = created["id"];
  EXPECT_EQ(created["name"], "Pair");
  EXPECT_EQ(created["primaryPath"], a);
  EXPECT_EQ(created["roots"], json::array({{{"name", "ga"}, {"path", a}, {"position", 0}},
                                           {{"name", "gb"}, {"path", b}, {"position", 1}}}));
  EXPECT_EQ(created["legacy"], false);
  EXPECT_EQ(listed_group(id), created);
  EXPECT_EQ(error("project.group.create", {{"name", "again"}, {"folders", {b}}}),
            E(1002, "INVALID_PARAMS", "folder already belongs to a project group: " + b));

  const json updated = ok("project.group.update",
                          {{"groupId", id}, {"name", "Trio"}, {"folders", {b, c, a}}})["group"];
  EXPECT_EQ(updated["name"], "Trio");
  EXPECT_EQ(updated["primaryPath"], b);
  EXPECT_EQ(updated["roots"].size(), 3u);
  const json renamed = ok("project.group.rename", {{"groupId", id}, {"name", "Renamed"}})["group"];
  EXPECT_EQ(renamed["name"], "Renamed");
  EXPECT_EQ(renamed["roots"], updated["roots"]);

  ok("project.group.instructions.set", {{"groupId", id}, {"content", "use tabs"}});
  EXPECT_EQ(ok("project.group.instructions.get", {{"groupId", id}}),
            json({{"content", "use tabs"}}));
  const json entries = {{{"id", "1"}, {"title", "Build"}, {"content", "make"}}};
  const json memory = ok("project.group.memory.set", {{"groupId", id}, {"entries", entries}});
  EXPECT_EQ(memory["memory"]["content"], "## Build\n\nmake");
  EXPECT_EQ(memory["memory"]["entries"], entries);
  EXPECT_EQ(ok("project.group.memory.get", {{"groupId", id}}), memory);

  const json context = ok("project.group.context", {{"path", c}})["context"];
  EXPECT_EQ(context["groupId"], id);
  EXPECT_EQ(context["instructions"], "use tabs");
  EXPECT_EQ(context["memory"], memory["memory"]);
  EXPECT_EQ(context["roots"], updated["roots"]);
  EXPECT_EQ(ok("project.group.context", {{"path", folder("outside")}}),
            json({{"context", nullptr}}));
}

TEST_F(ProjectMethods, ProjectMemoryThroughBothBranches) {
  const std::string dir = folder("mem");
  EXPECT_EQ(ok("project.memory.get", {{"path", dir}}),
            json({{"memory", {{"content", ""}, {"updatedAt", 0}}}}));
  const json text = ok("project.memory.set", {{"path", dir}, {"content", "free text"}})["memory"];
  EXPECT_EQ(text["content"], "free text");
  EXPECT_FALSE(text.contains("entries"));
  EXPECT_EQ(ok("project.memory.get", {{"path", dir}})["memory"], text);

  // `entries` wins over `content`.
  const json entries = {{{"id", "a"}, {"title", ""}, {"content", "one"}},
                        {{"id", "b"}, {"title", "Two"}, {"content", "two"}}};
  const json list = ok("project.memory.set",
                       {{"path", dir}, {"entries", entries}, {"content", "ignored"}})["memory"];
  EXPECT_EQ(list["content"], "one\n\n## Two\n\ntwo");
  EXPECT_EQ(list["entries"], entries);
  EXPECT_EQ(ok("project.memory.get", {{"path", dir + "/"}})["memory"], list);
}

}  // namespace

}  // namespace project_methods_test

// The database step and the whole command on a real copied data root.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/files.h"
#include "db_test_util.h"
#include "relocation/relocation.h"

namespace {

namespace fs = std::filesystem;
using data_relocation::Roots;

using test_files::read;
using test_files::write;

class RelocationDatabaseTest : public ::testing::Test {
 protected:
  RelocationDatabaseTest() : old_(dir_.path() / "old"), new_(dir_.path() / "new") {
    fs::create_directories(old_);
    fs::create_directories(new_);
  }

  // A version-21 database in the copy, filled by `fill`, then closed.
  template <class F>
  void make_db(F fill) {
    auto db = db_test::open_db(new_ / "tarn.sqlite");
    fill(db.conn);
  }

  db::Connection open_copy() {
    auto c = db::Connection::open(new_ / "tarn.sqlite");
    EXPECT_TRUE(c);
    return std::move(*c);
  }

  Roots roots() const { return Roots(old_.string(), old_.string(), new_.string()); }
  std::string o(const std::string& rest) const { return old_.string() + rest; }
  std::string n(const std::string& rest) const { return new_.string() + rest; }

  test_files::TempDir dir_;
  fs::path old_, new_;
};

TEST_F(RelocationDatabaseTest, RewritesListedColumnsAndKeys) {
  make_db([&](db::Connection& c) {
    ASSERT_TRUE(
        c.execute("INSERT INTO projects (id, path, name, created_at, last_opened_at) "
                  "VALUES (1, ?1, 'p', 1, 1), (2, '/elsewhere/q', 'q', 1, 1)",
                  o("/p")));
    db_test::add_session(c, "s1");
    db_test::add_session(c, "s2");
    ASSERT_TRUE(
        c.execute("INSERT INTO artifacts (session_id, path, op, updated_at) VALUES "
                  "('s1', ?1, 'edit', 5), ('s2', ?1, 'edit', 6)",
                  o("/p/a.txt")));
    ASSERT_TRUE(
        c.execute("INSERT INTO turn_queue (id, session_id, principal, input_hash, content, "
                  "attachments_json, permission_mode, position, created_at) VALUES "
                  "('q1', 's1', 'u', 'h', ?1, ?2, 'ask', 0, 1)",
                  "see " + o("/p"), R"([{"path":")" + o("/p/img.png") + R"(","name":"img"}])"));
    ASSERT_TRUE(c.execute(
        "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) "
        "VALUES ('t1', 't', ?1, ?2, 1, 1)",
        o("/p"), R"({"workspacePath":")" + o("/p") + R"(","x":[1,2]})"));
    ASSERT_TRUE(
        c.execute("INSERT INTO kv (ns, key, value_json, updated_at) VALUES "
                  "('app', 'currentProjectId', ?1, 7), ('app', 'settings', ?2, 7), "
                  "('ui', 'layout', ?3, 7), ('projectMemory', ?4, ?5, 7), "
                  "('projectInstructions', '/elsewhere/q', '\"x\"', 7), ('other', 'k', ?2, 7)",
                  "\"" + o("/p") + "\"", R"({"b":1, "cwd":")" + o("/w") + "\"}",
                  R"({"openProjectPaths":[")" + o("/p") + R"("]})", o("/p"),
                  R"({"content":")" + o("/p") + "\"}"));
  });

  ASSERT_TRUE(data_relocation::relocate_database(roots()));
  auto c = open_copy();
  using db_test::query_text;
  EXPECT_EQ(query_text(c, "SELECT path FROM projects WHERE id = 1"), n("/p"));
  EXPECT_EQ(query_text(c, "SELECT path FROM projects WHERE id = 2"), "/elsewhere/q");
  EXPECT_EQ(
      db_test::query_int(c, "SELECT count(*) FROM artifacts WHERE path = '" + n("/p/a.txt") + "'"),
      2);
  EXPECT_EQ(query_text(c, "SELECT attachments_json FROM turn_queue"),
            R"([{"name":"img","path":")" + n("/p/img.png") + R"("}])");
  EXPECT_EQ(query_text(c, "SELECT content FROM turn_queue"), "see " + o("/p"));
  EXPECT_EQ(query_text(c, "SELECT config_json FROM scheduled_tasks"),
            R"({"workspacePath":")" + n("/p") + R"(","x":[1,2]})");
  EXPECT_EQ(query_text(c, "SELECT prompt FROM scheduled_tasks"), o("/p"));
  EXPECT_EQ(query_text(c, "SELECT value_json FROM kv WHERE key = 'currentProjectId'"),
            "\"" + n("/p") + "\"");
  EXPECT_EQ(query_text(c, "SELECT value_json FROM kv WHERE key = 'settings'"),
            R"({"b":1,"cwd":")" + n("/w") + "\"}");
  EXPECT_EQ(query_text(c, "SELECT value_json FROM kv WHERE ns = 'ui'"),
            R"({"openProjectPaths":[")" + n("/p") + R"("]})");
  // Project memory moves to the new key; its value is not a path holder.
  EXPECT_EQ(query_text(c, "SELECT key FROM kv WHERE ns = 'projectMemory'"), n("/p"));
  EXPECT_EQ(query_text(c, "SELECT value_json FROM kv WHERE ns = 'projectMemory'"),
            R"({"content":")" + o("/p") + "\"}");
  EXPECT_EQ(db_test::query_int(c, "SELECT updated_at FROM kv WHERE ns = 'projectMemory'"), 7);
  // Namespaces that hold no paths are left alone.
  EXPECT_EQ(query_text(c, "SELECT value_json FROM kv WHERE ns = 'other'"),
            R"({"b":1, "cwd":")" + o("/w") + "\"}");
  // The write-ahead log was folded in and truncated.
  std::error_code ec;
  const auto wal = fs::file_size(new_ / "tarn.sqlite-wal", ec);
  EXPECT_TRUE(ec || wal == 0);
}

TEST_F(RelocationDatabaseTest, CollisionRollsEverythingBack) {
  const std::string canonical_old = dir_.path().string() + "/old-real";
  make_db([&](db::Connection& c) {
    // One project under the old root as given, one under its canonical form: both move to the
    // same place, which the table's UNIQUE rule refuses.
    ASSERT_TRUE(
        c.execute("INSERT INTO projects (id, path, name, created_at, last_opened_at) "
                  "VALUES (1, ?1, 'a', 1, 1), (2, ?2, 'b', 1, 1)",
                  o("/p"), canonical_old + "/p"));
    ASSERT_TRUE(
        c.execute("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'x', ?1, 1)",
                  R"({"cwd":")" + o("/w") + "\"}"));
  });
  const Roots roots(old_.string(), canonical_old, new_.string());
  auto r = data_relocation::relocate_database(roots);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("UNIQUE"), std::string::npos) << r.error().message;
  auto c = open_copy();
  EXPECT_EQ(db_test::query_text(c, "SELECT path FROM projects WHERE id = 1"), o("/p"));
  EXPECT_EQ(db_test::query_text(c, "SELECT value_json FROM kv WHERE key = 'x'"),
            R"({"cwd":")" + o("/w") + "\"}");
}

TEST_F(RelocationDatabaseTest, BadJsonColumnAndMissingDatabase) {
  EXPECT_TRUE(data_relocation::relocate_database(roots()));  // no tarn.sqlite: nothing to do
  EXPECT_FALSE(fs::exists(new_ / "tarn.sqlite"));

  make_db([&](db::Connection& c) {
    ASSERT_TRUE(c.execute(
        "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) "
        "VALUES ('t1', 't', 'p', '{oops', 1, 1)"));
  });
  auto r = data_relocation::relocate_database(roots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "parse relocation database metadata");

  auto c = open_copy();
  auto exists = data_relocation::column_exists(c, "projects", "path");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_EQ(data_relocation::column_exists(c, "projects", "nope"), false);
  EXPECT_EQ(data_relocation::column_exists(c, "no_such_table", "path"), false);
  EXPECT_FALSE(data_relocation::column_exists(c, "kv); DROP TABLE kv; --", "x"));
}

TEST_F(RelocationDatabaseTest, LinkedDatabaseIsRefused) {
  auto db = db_test::open_db(old_ / "tarn.sqlite");
  db = db::model::Database();
  fs::create_symlink(old_ / "tarn.sqlite", new_ / "tarn.sqlite");
  auto r = data_relocation::relocate_database(roots());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "relocation metadata is not a regular file");
}

TEST_F(RelocationDatabaseTest, WholeCommandOnACopyAndSafeRerunAfterFailure) {
  make_db([&](db::Connection& c) {
    ASSERT_TRUE(
        c.execute("INSERT INTO projects (id, path, name, created_at, last_opened_at) "
                  "VALUES (1, ?1, 'p', 1, 1)",
                  o("/p")));
  });
  const std::string line = R"({"type":"message","cwd":")" + o("/p") + "\"}\n";
  write(new_ / "sessions" / "s1.jsonl", line);
  write(new_ / "sessions" / "s1.revisions.jsonl", line);
  write(new_ / "sessions" / "s1.inflight.json", R"({"message":{"cwd":")" + o("/p") + "\"}}");
  write(new_ / "sessions" / "s1.jsonl.tmp", line);  // not a name the command reads
  write(new_ / "session-message-outbox.json", R"([{"workspacePath":")" + o("/p") + "\"}]");
  write(new_ / "plugins" / "registry.json",
        R"([{"source":"installed","path":")" + o("/plugins/x") + "\"}]");
  const std::string bad_caps = "{not json";
  write(new_ / "agent-capabilities" / "mcp.json", bad_caps);
  const std::string unrelated = "keep /old/bytes " + o("/p");
  write(new_ / "notes.txt", unrelated);

  const std::vector<std::string> args = {"velt-host-core", "--relocate-data", old_.string(),
                                         new_.string()};
  auto first = data_relocation::run_cli(args);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "parse relocation capability metadata");
  // Steps before the failing one stay done; steps after it have not run.
  EXPECT_EQ(read(new_ / "sessions" / "s1.jsonl"), R"({"cwd":")" + n("/p") +
                                                      R"(","type":"message"})"
                                                      "\n");
  EXPECT_EQ(read(new_ / "session-message-outbox.json"),
            R"([{"workspacePath":")" + n("/p") + "\"}]");
  EXPECT_EQ(read(new_ / "plugins" / "registry.json"),
            R"([{"source":"installed","path":")" + o("/plugins/x") + "\"}]");
  {
    auto c = open_copy();
    EXPECT_EQ(db_test::query_text(c, "SELECT path FROM projects"), o("/p"));
  }

  write(new_ / "agent-capabilities" / "mcp.json", R"({"values":{}})");
  auto second = data_relocation::run_cli(args);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(read(new_ / "sessions" / "s1.jsonl"), R"({"cwd":")" + n("/p") +
                                                      R"(","type":"message"})"
                                                      "\n");
  EXPECT_EQ(read(new_ / "sessions" / "s1.revisions.jsonl"), R"({"cwd":")" + n("/p") +
                                                                R"(","type":"message"})"
                                                                "\n");
  EXPECT_EQ(read(new_ / "sessions" / "s1.inflight.json"),
            R"({"message":{"cwd":")" + n("/p") + "\"}}");
  EXPECT_EQ(read(new_ / "sessions" / "s1.jsonl.tmp"), line);
  EXPECT_EQ(read(new_ / "plugins" / "registry.json"), R"([{"path":")" + n("/plugins/x") +
                                                          R"(","source":"installed"})"
                                                          "]");
  EXPECT_EQ(read(new_ / "agent-capabilities" / "mcp.json"), R"({"values":{}})");
  EXPECT_EQ(read(new_ / "notes.txt"), unrelated);
  {
    auto c = open_copy();
    EXPECT_EQ(db_test::query_text(c, "SELECT path FROM projects"), n("/p"));
  }
  // Nothing of the old root was written.
  EXPECT_TRUE(fs::is_empty(old_));
}

}  // namespace

// A damaged database at start-up, on a real data root: the host starts, keeps the damaged files
// aside untouched, carries what the damaged file still gives, rebuilds sessions from their
// transcripts, and answers what happened in `app.health`. Also: damage met while serving marks
// the database for the next start, a missing machine key is reported instead of replaced, and a
// start that cannot open the database names the file and the cause.
#include "db/recovery.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/log_capture.h"
#include "common/method_calls.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Where each table lives in the intact file, read before it is damaged.
struct PageLayout {
  int page_size = 0;
  int64_t pages = 0;
  std::map<std::string, int64_t> root;               // table -> root page
  std::map<std::string, std::set<int64_t>> all_pages;  // table -> every page (dbstat)
};

PageLayout page_layout(const fs::path& file) {
  PageLayout out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto each = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int i) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
  };
  each("PRAGMA page_size", [&](sqlite3_stmt* st) { out.page_size = sqlite3_column_int(st, 0); });
  each("PRAGMA page_count", [&](sqlite3_stmt* st) { out.pages = sqlite3_column_int64(st, 0); });
  each("SELECT name, rootpage FROM sqlite_master WHERE type = 'table'",
       [&](sqlite3_stmt* st) { out.root[text(st, 0)] = sqlite3_column_int64(st, 1); });
  each("SELECT name, pageno FROM dbstat",
       [&](sqlite3_stmt* st) { out.all_pages[text(st, 0)].insert(sqlite3_column_int64(st, 1)); });
  sqlite3_close_v2(db);
  return out;
}

// In place, as a bad sector or a lying disk leaves it (a running host may have the file mapped).
void zero_db_page(const fs::path& file, const PageLayout& l, int64_t page) {
  ASSERT_GE(fs::file_size(file), static_cast<uintmax_t>(page * l.page_size));
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp((page - 1) * l.page_size);
  const std::string zeros(static_cast<size_t>(l.page_size), '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  ASSERT_TRUE(f.good());
}

// What a recovered data root is asked about; each maps to one table of the database.
const char* const kKeptKinds[] = {"titles", "projects", "providers", "settings", "revisions", "tasks"};
const std::map<std::string, std::string> kTableOfKind = {
    {"titles", "sessions"},    {"projects", "projects"},         {"providers", "providers"},
    {"settings", "kv"},        {"revisions", "message_revisions"}, {"tasks", "scheduled_tasks"}};

struct DamageCase {
  const char* name;
  // Damages the closed database; returns the tables whose rows it made unreadable.
  std::function<std::set<std::string>(const fs::path& db, const PageLayout& l)> damage;
};

class DatabaseRecovery : public ::testing::TestWithParam<DamageCase>, protected test_rpc::MethodCalls {
 protected:
  void TearDown() override { close(); }

  std::string session(const std::string& title) {
    return ok("session.create", {{"title", title}})["session"]["id"].get<std::string>();
  }
  void say(const std::string& s, const std::string& id, const std::string& role,
           const std::string& text) {
    ok("session.appendMessage",
       {{"sessionId", s},
        {"message",
         {{"id", id}, {"role", role}, {"content", text}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
  }
  int64_t count(const std::string& sql) {
    auto st = state_->lock();
    auto n = st->db.conn.query_i64(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().message);
    return n ? *n : -1;
  }
  void exec(const std::string& sql) {
    auto st = state_->lock();
    auto s = st->db.conn.execute_batch(sql);
    ASSERT_TRUE(s) << sql << ": " << s.error().message;
  }
  // Whether what the user made before the damage is still there.
  bool kept(const std::string& what) {
    if (what == "titles")
      return count("SELECT COUNT(*) FROM sessions WHERE title IN ('Alpha', 'Beta')") == 2;
    if (what == "projects") return count("SELECT COUNT(*) FROM projects WHERE path = '/w/p'") == 1;
    if (what == "providers") return count("SELECT COUNT(*) FROM providers WHERE id = 'mine'") == 1;
    if (what == "settings") {
      auto got = ok("settings.get");
      return got.dump().find("\"light\"") != std::string::npos;
    }
    if (what == "revisions")
      return count("SELECT COUNT(*) FROM message_revisions WHERE id = 'rev-1'") == 1;
    if (what == "tasks") return count("SELECT COUNT(*) FROM scheduled_tasks WHERE id = 'task-1'") == 1;
    ADD_FAILURE() << what;
    return false;
  }
  std::vector<fs::path> kept_files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root_.path())) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("tarn.sqlite.damaged-") && !n.ends_with("-wal") && !n.ends_with("-shm"))
        out.push_back(e.path());
    }
    return out;
  }

  test_files::TempDir root_{"velt-db-recovery"};
};

TEST_P(DatabaseRecovery, TheHostStartsWithWhatTheDamagedFileStillGives) {
  const DamageCase& c = GetParam();
  ASSERT_TRUE(open(root_.path()));
  const std::string a = session("Alpha");
  say(a, "a1", "user", "first question");
  say(a, "a2", "assistant", "first answer");
  const std::string b = session("Beta");
  say(b, "b1", "user", "second question");
  ok("settings.set", {{"theme", "light"}, {"largePasteThreshold", 777}});
  exec("INSERT INTO projects (path, name, created_at, last_opened_at) VALUES ('/w/p', 'p', 1, 1);"
       "INSERT INTO providers (id, name, created_at, updated_at) VALUES ('mine', 'Mine', 1, 1);"
       "INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) "
       "VALUES ('task-1', 'Nightly', 'check', 1, 1);"
       "INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, created_at) "
       "VALUES ('rev-1', '" + a + "', 'a1', 0, 1);"
       // The audit log's pages come last and make most of the file: a cut through the file
       // goes through them, as it goes through the bulk of a real database.
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
       "INSERT INTO audit_log (ts, kind, payload_json) SELECT CAST(strftime('%s', 'now') AS "
       "INTEGER) * 1000, 'k', '{\"x\":\"' || hex(randomblob(600)) || '\"}' FROM n;");
  for (const char* what : kKeptKinds) ASSERT_TRUE(kept(what)) << what;
  close();

  const fs::path db = root_.path() / "tarn.sqlite";
  ASSERT_FALSE(fs::exists(root_.path() / "tarn.sqlite-wal")) << "the log was folded in at close";
  const PageLayout layout = page_layout(db);
  const std::set<std::string> unreadable = c.damage(db, layout);
  const std::string damaged = file_bytes(db);

  test_log::LogCapture logs;
  ASSERT_TRUE(open(root_.path()));

  // The damaged file is kept aside, never removed or changed.
  const auto aside = kept_files();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(file_bytes(aside[0]), damaged);
  EXPECT_FALSE(fs::exists(db::recovery::marker_path(db)));

  // Every session with a transcript is back, with its messages.
  const json listed = ok("session.list");
  std::set<std::string> ids;
  for (const auto& s : listed["sessions"]) ids.insert(s["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{a, b})) << listed.dump();
  const json got = ok("session.get", {{"id", a}})["session"];
  ASSERT_EQ(got["messages"].size(), 2u) << got.dump();
  EXPECT_EQ(got["messages"][1]["content"], "first answer");
  EXPECT_EQ(ok("session.get", {{"id", b}})["session"]["messages"].size(), 1u);
  // New work goes on.
  const std::string fresh = session("Gamma");
  say(fresh, "g1", "user", "after the damage");

  // What the damaged file still gave is carried; what it lost is the damaged part only.
  for (const char* what : kKeptKinds) {
    EXPECT_EQ(kept(what), !unreadable.contains(kTableOfKind.at(what))) << what;
  }

  // The desktop learns it from the health report, the log names the files.
  const json report = ok("app.health")["dataRecovery"]["database"];
  ASSERT_TRUE(report.is_object()) << ok("app.health").dump();
  ASSERT_FALSE(report["keptFiles"].empty());
  EXPECT_EQ(report["keptFiles"][0], aside[0].string());
  for (const auto& f : report["keptFiles"]) EXPECT_TRUE(fs::exists(f.get<std::string>())) << f;
  EXPECT_EQ(report["sessions"]["fromTranscripts"], unreadable.contains("sessions") ? 2 : 0);
  for (const auto& table : unreadable) {
    ASSERT_TRUE(report["tables"].contains(table)) << table;
    EXPECT_EQ(report["tables"][table]["complete"], false) << table;
  }
  EXPECT_NE(logs.text().find("damaged database recovered kept=" + aside[0].string()),
            std::string::npos)
      << logs.text();

  // The next start opens the recovered database as it is: no second recovery.
  close();
  ASSERT_TRUE(open(root_.path()));
  EXPECT_EQ(kept_files().size(), 1u);
  EXPECT_FALSE(ok("app.health").contains("dataRecovery"));
  EXPECT_EQ(ok("session.list")["sessions"].size(), 3u);
}

// The table whose root page is zeroed.
DamageCase zeroed_root_of(const char* name, const std::string& table) {
  return {name,
          [table](const fs::path& db, const PageLayout& l) {
            zero_db_page(db, l, l.root.at(table));
            return std::set<std::string>{table};
          }};
}

INSTANTIATE_TEST_SUITE_P(
    Damage, DatabaseRecovery,
    ::testing::Values(
        zeroed_root_of("ZeroedSessionsPage", "sessions"), zeroed_root_of("ZeroedProvidersPage", "providers"),
        zeroed_root_of("ZeroedProjectsPage", "projects"),
        DamageCase{"BadHeader",
             [](const fs::path& db, const PageLayout&) {
               std::string bytes = file_bytes(db);
               std::fill_n(bytes.begin(), 100, 'x');
               put_bytes(db, bytes);
               return std::set<std::string>{};
             }},
        DamageCase{"CutToHalf",
             [](const fs::path& db, const PageLayout& l) {
               const int64_t kept_pages = l.pages / 2;
               fs::resize_file(db, static_cast<uintmax_t>(kept_pages * l.page_size));
               // A table is lost as far as its own pages reach past the cut; its indexes do not
               // matter (rows are read through the table), nor the search index's inner tables
               // (rebuilt from the messages).
               std::set<std::string> lost;
               for (const auto& [table, pages] : l.all_pages) {
                 if (!l.root.contains(table) || table.starts_with("messages_fts")) continue;
                 if (*pages.rbegin() > kept_pages) lost.insert(table);
               }
               EXPECT_TRUE(lost.contains("audit_log"));
               // Every table is found through the schema, which must lie in the kept half.
               EXPECT_LE(*l.all_pages.at("sqlite_schema").rbegin(), kept_pages);
               return lost;
             }}),
    [](const ::testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

class DatabaseDamage : public ::testing::Test, protected test_rpc::MethodCalls {
 protected:
  void TearDown() override { close(); }
  int64_t count(const std::string& sql) {
    auto st = state_->lock();
    auto n = st->db.conn.query_i64(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().message);
    return n ? *n : -1;
  }
  // A session with one message "u1", in its row and its transcript.
  std::string session_with_message() {
    const std::string id = ok("session.create", {{"title", "Kept"}})["session"]["id"];
    ok("session.appendMessage",
       {{"sessionId", id},
        {"message",
         {{"id", "u1"}, {"role", "user"}, {"content", "hi"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
    return id;
  }
  // Gives the session a turn "t1" and a revision "r1", runs `more` (SQL), and checkpoints the log
  // into the database file, so that damage to the file's pages reaches them.
  void with_turn_and_revision(const std::string& s, const std::string& more = "") {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute_batch(
        "INSERT INTO turns (id, session_id, status, started_at, ended_at) VALUES ('t1', '" + s +
        "', 'completed', 1, 2);"
        "INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, "
        "created_at) VALUES ('r1', '" + s + "', 'u1', 0, 1);" + more +
        "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  int64_t rows_of(const std::string& table, const std::string& s) {
    return count("SELECT COUNT(*) FROM " + table + " WHERE session_id = '" + s + "'");
  }
  // The start after the fault is gone: the session is back with its message, turn and revision,
  // and nothing of the recovery is left to settle.
  void expect_restored_whole(const std::string& s) {
    EXPECT_EQ(ok("session.get", {{"id", s}})["session"]["messages"].size(), 1u);
    EXPECT_EQ(rows_of("turns", s), 1);
    EXPECT_EQ(rows_of("message_revisions", s), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE ns = 'recovery'"), 0);
  }
  test_files::TempDir root_{"velt-db-damage"};
};

// While serving, damage fails the request that met it, is logged with what was asked, and marks
// the database for the next start, which recovers it and keeps the in-flight reply of a session
// whose row was in the damaged page.
TEST_F(DatabaseDamage, DamageMetWhileServingIsRecoveredAtTheNextStartKeepingTheStreamedReply) {
  ASSERT_TRUE(open(root_.path()));
  const std::string s = ok("session.create", {{"title", "Streaming"}})["session"]["id"];
  ok("session.appendMessage",
     {{"sessionId", s},
      {"message",
       {{"id", "u1"}, {"role", "user"}, {"content", "go"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
  ok("session.saveInflightMessage",
     {{"sessionId", s},
      {"message",
       {{"id", "r1"},
        {"role", "assistant"},
        {"content", "half of a precious reply"},
        {"createdAt", "2026-01-01T00:00:01.000Z"}}}});
  const fs::path db = root_.path() / "tarn.sqlite";
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  const PageLayout layout = page_layout(db);
  // The page is zeroed under the running host, which then forgets the pages it cached.
  zero_db_page(db, layout, layout.root.at("sessions"));
  {
    test_log::LogCapture logs;
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute_batch(
        "PRAGMA cache_size = 0; PRAGMA shrink_memory; PRAGMA cache_size = -16000;"));
    auto read = st->db.conn.query_i64("SELECT COUNT(title) FROM sessions");
    ASSERT_FALSE(read);
    EXPECT_TRUE(db::recovery::is_damage(read.error())) << read.error().message;
    EXPECT_NE(logs.text().find("SELECT COUNT(title) FROM sessions"), std::string::npos)
        << logs.text();
  }
  ASSERT_TRUE(fs::exists(db::recovery::marker_path(db)));
  EXPECT_EQ(ok("app.health")["dataRecovery"]["recoveryPending"], true);
  close();

  ASSERT_TRUE(open(root_.path()));
  EXPECT_FALSE(fs::exists(db::recovery::marker_path(db)));
  const json report = ok("app.health")["dataRecovery"];
  EXPECT_FALSE(report.contains("recoveryPending"));
  EXPECT_EQ(report["database"]["sessions"]["fromTranscripts"], 1);
  const json got = ok("session.get", {{"id", s}})["session"]["messages"];
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[1]["id"], "r1");
  EXPECT_EQ(got[1]["content"], "half of a precious reply");
  EXPECT_FALSE(fs::exists(root_.path() / "sessions" / (s + ".inflight.json")));
}

// Rows whose parent row was lost are settled as their foreign keys say, in tables with and
// without rowid alike, and counted: models of a lost provider and artifacts of a lost session
// (one without a transcript) go, while the artifact of a session rebuilt from its transcript
// stays.
TEST_F(DatabaseDamage, RowsOfLostParentsAreSettledInEveryTableAndCounted) {
  ASSERT_TRUE(open(root_.path()));
  const std::string kept = session_with_message();
  {
    auto st = state_->lock();
    ASSERT_TRUE(st->db.conn.execute_batch(
        "INSERT INTO providers (id, name, created_at, updated_at) VALUES ('mine', 'Mine', 1, 1);"
        "INSERT INTO models (provider_id, model_id, display_name, updated_at) VALUES "
        "('mine', 'm1', 'M1', 1), ('mine', 'm2', 'M2', 1), ('mine', 'm3', 'M3', 1);"
        "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('gone', 'x', 1, 1);"
        "INSERT INTO artifacts (session_id, path, op, updated_at) VALUES ('" + kept +
        "', '/w/a', 'write', 1), ('gone', '/w/b', 'write', 1);"
        "INSERT INTO turns (id, session_id, started_at) VALUES ('tg', 'gone', 1);"
        "PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  close();
  const fs::path db = root_.path() / "tarn.sqlite";
  const PageLayout layout = page_layout(db);
  zero_db_page(db, layout, layout.root.at("providers"));
  zero_db_page(db, layout, layout.root.at("sessions"));

  ASSERT_TRUE(open(root_.path()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM models"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE session_id = '" + kept + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 0);
  const json report = ok("app.health")["dataRecovery"]["database"];
  EXPECT_EQ(report["orphansSettled"], true) << report.dump();
  EXPECT_FALSE(report.contains("orphansKept")) << report.dump();
  EXPECT_EQ(report["tables"]["models"]["dropped"], 3) << report.dump();
  EXPECT_EQ(report["tables"]["artifacts"]["dropped"], 1) << report.dump();
  EXPECT_EQ(report["tables"]["turns"]["dropped"], 1) << report.dump();
  EXPECT_EQ(report["sessions"]["fromTranscripts"], 1) << report.dump();
}

// When the sessions cannot be restored from their transcripts (the folder cannot be listed), the
// rows that belong to sessions whose row was lost are kept, and the report says why: a later
// start that can list the transcripts restores those sessions with them, and settles the rest.
TEST_F(DatabaseDamage, RowsOfLostSessionsAreKeptWhileTheTranscriptsCannotBeListed) {
  ASSERT_TRUE(open(root_.path()));
  const std::string s = session_with_message();
  with_turn_and_revision(
      s,
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('gone', 'x', 1, 1);"
      "INSERT INTO turns (id, session_id, started_at) VALUES ('tg', 'gone', 1);");
  close();
  const fs::path db = root_.path() / "tarn.sqlite";
  const PageLayout layout = page_layout(db);
  zero_db_page(db, layout, layout.root.at("sessions"));
  // The transcripts' folder cannot be listed: a file stands in its place.
  const fs::path sessions = root_.path() / "sessions";
  fs::rename(sessions, root_.path() / "sessions.away");
  put_bytes(sessions, "x");

  ASSERT_TRUE(open(root_.path()));
  const json report = ok("app.health")["dataRecovery"]["database"];
  EXPECT_EQ(report["orphansSettled"], false) << report.dump();
  EXPECT_NE(report.value("orphansKept", "").find("sessions not restored from their transcripts"),
            std::string::npos)
      << report.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_revisions"), 1);
  close();

  fs::remove(sessions);
  fs::rename(root_.path() / "sessions.away", sessions);
  ASSERT_TRUE(open(root_.path()));
  expect_restored_whole(s);
  // The session without a transcript stays lost; its turn is settled now.
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE id = 'tg'"), 0);
}

// A session whose transcript is there but cannot be read during the sweep keeps every row that
// belongs to it, and the report says the sweep is not whole: the start that restores it finds
// its revisions and turns still there.
TEST_F(DatabaseDamage, RowsOfASessionWhoseTranscriptCouldNotBeRestoredAreKept) {
  ASSERT_TRUE(open(root_.path()));
  const std::string s = session_with_message();
  with_turn_and_revision(s);
  close();
  const fs::path db = root_.path() / "tarn.sqlite";
  const PageLayout layout = page_layout(db);
  zero_db_page(db, layout, layout.root.at("sessions"));
  // The folder lists the transcript, but it cannot be read as one for this start.
  const fs::path transcript = root_.path() / "sessions" / (s + ".jsonl");
  fs::rename(transcript, root_.path() / "away.jsonl");
  fs::create_directory(transcript);

  ASSERT_TRUE(open(root_.path()));
  const json report = ok("app.health")["dataRecovery"]["database"];
  EXPECT_EQ(report["orphansSettled"], false) << report.dump();
  EXPECT_NE(report.value("orphansKept", "").find(s), std::string::npos) << report.dump();
  // The cause, not only the file.
  EXPECT_NE(report.value("orphansKept", "").find("Is a directory"), std::string::npos)
      << report.dump();
  EXPECT_EQ(rows_of("turns", s), 1);
  EXPECT_EQ(rows_of("message_revisions", s), 1);
  close();

  fs::remove(transcript);
  fs::rename(root_.path() / "away.jsonl", transcript);
  ASSERT_TRUE(open(root_.path()));
  expect_restored_whole(s);
}

// A recovery that cannot write its fresh database puts everything back and names the files.
TEST_F(DatabaseDamage, ARecoveryThatCannotFinishLeavesEverythingAsItWas) {
  ASSERT_TRUE(open(root_.path()));
  close();
  const fs::path db = root_.path() / "tarn.sqlite";
  std::string bytes = file_bytes(db);
  std::fill_n(bytes.begin(), 100, 'x');
  put_bytes(db, bytes);
  // The fresh database's name is taken by a folder with content: it cannot be created.
  fs::create_directories(root_.path() / "tarn.sqlite.recovering" / "x");
  auto st = state::AppState::open(root_.path());
  ASSERT_FALSE(st);
  const std::string text = st.error().message;
  EXPECT_EQ(text, "recover damaged database " + db.string() +
                      "; it is left as it was: move it aside to start with a new database")
      << error_report(st.error());
  EXPECT_FALSE(st.error().causes.empty());
  EXPECT_EQ(file_bytes(db), bytes);
  // Nothing of recovery's own is left: neither the damaged files' new names nor the copy with
  // a repaired header made before the fresh file failed.
  for (const auto& e : fs::directory_iterator(root_.path())) {
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().filename().string().find("recovering-source"), std::string::npos)
        << e.path();
  }
}

// A start that cannot open the database says which file and why.
TEST_F(DatabaseDamage, AStartThatCannotOpenTheDatabaseNamesTheFileAndTheCause) {
  const fs::path db = root_.path() / "tarn.sqlite";
  fs::create_directories(db);
  auto st = state::AppState::open(root_.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open database " + db.string()) << error_report(st.error());
  ASSERT_FALSE(st.error().causes.empty());
  EXPECT_TRUE(st.error().causes.back().ends_with("(Is a directory)")) << error_report(st.error());
}

// On a full disk the refused start says which file and that the disk is full. Needs a small
// file system of its own: a tmpfs, which only root may mount.
TEST_F(DatabaseDamage, AStartOnAFullDiskNamesTheFileAndTheCause) {
  const fs::path mnt = root_.path() / "small";
  fs::create_directories(mnt);
  if (::geteuid() != 0 || ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here (needs root)";
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  fs::create_directories(mnt / "root");
  {
    std::ofstream fill(mnt / "fill", std::ios::binary);
    const std::string block(4096, 'f');
    while (fill.write(block.data(), block.size())) {
    }
  }
  auto st = state::AppState::open(mnt / "root");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "open database " + (mnt / "root" / "tarn.sqlite").string())
      << error_report(st.error());
  const std::string text = error_report(st.error());
  EXPECT_TRUE(text.find("database or disk is full") != std::string::npos ||
              text.find("(No space left on device)") != std::string::npos)
      << text;
}

// Secrets live outside the database; a machine key that went missing is reported, never replaced
// while secret files made with it remain.
TEST_F(DatabaseDamage, AMissingMachineKeyIsReportedNotReplaced) {
  ASSERT_TRUE(open(root_.path()));
  ok("secrets.set", {{"secretRef", "k"}, {"value", "v"}});
  close();
  const fs::path key = root_.path() / "secrets" / ".machine-key";
  const std::string saved = file_bytes(key);
  fs::remove(key);

  ASSERT_TRUE(open(root_.path()));
  EXPECT_FALSE(fs::exists(key));
  EXPECT_EQ(ok("app.health")["dataRecovery"]["secrets"],
            (json{{"machineKeyMissing", true}, {"secretFiles", 1}}));
  EXPECT_NE(error("secrets.getForRuntime", {{"secretRef", "k"}})["message"].dump().find(
                "machine key missing"),
            std::string::npos);
  EXPECT_FALSE(call("secrets.set", {{"secretRef", "other"}, {"value", "w"}}));
  EXPECT_FALSE(fs::exists(key));
  close();

  // The key put back: the secret reads again.
  put_bytes(key, saved);
  ::chmod(key.c_str(), 0600);
  ASSERT_TRUE(open(root_.path()));
  EXPECT_EQ(ok("secrets.getForRuntime", {{"secretRef", "k"}})["value"], "v");
  EXPECT_FALSE(ok("app.health").contains("dataRecovery"));
}

}  // namespace

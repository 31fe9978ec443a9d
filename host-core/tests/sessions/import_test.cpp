// Importing sessions on a real database and real transcript files: the source named by the id,
// idempotence, empty lists, vocabulary, projects, times, and failures that leave nothing.
#include "sessions/import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "history_fixture.h"
#include "timestamps.h"

namespace sessions_test {
namespace {

class Import : public History {
 protected:
  sessions::SessionSummary summary(const std::string& id) {
    sessions::SessionSummary s;
    s.id = id;
    s.title = "Imported";
    s.mode = "agent";
    s.thinking_level = "medium";
    s.permission_mode = "auto";
    s.message_count = 99;
    s.created_at = "2025-06-01T10:00:00.000Z";
    s.updated_at = "2025-06-02T10:00:00+02:00";
    return s;
  }
  bool import(const sessions::SessionSummary& s, const std::vector<sessions::UiMessage>& m) {
    auto r = sessions::import_session(db_, s, m);
    EXPECT_TRUE(r) << error_of(r);
    return r && *r;
  }
  std::string column(const std::string& id, const std::string& column) {
    return query_text("SELECT " + column + " FROM sessions WHERE id = '" + id + "'");
  }
};

TEST_F(Import, TheIdNamesTheSource) {
  struct Case {
    std::string id, source;
  } cases[] = {
      {"import-claude-code-17", "claude-code"},
      {"import-opencode-x", "opencode"},
      {"import-codex-1", "codex"},
      {"import-tarn-2", "tarn"},
      {"import-codex", "external"},
      {"import-codexy-1", "external"},
      {"import-other-1", "external"},
      {"import-", "external"},
      {"plain-session", "<null>"},
      {"Import-codex-1", "<null>"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(import(summary(c.id), {})) << c.id;
    EXPECT_EQ(column(c.id, "source"), c.source) << c.id;
  }
}

TEST_F(Import, ImportsOnceWithIndexAndHeaderTime) {
  auto s = summary("import-codex-a");
  s.mode = "chat";
  ASSERT_TRUE(import(s, {ui("m1", "user", "hello"), reply("m2", "hi there", std::nullopt)}));
  EXPECT_EQ(ids("import-codex-a"), "m1 m2");
  EXPECT_EQ(index("import-codex-a"), "m1@0/- m2@1/-");
  EXPECT_EQ(last_seq("import-codex-a"), 2);
  EXPECT_EQ(column("import-codex-a", "mode || thinking_level || permission_mode || pinned"),
            "planmediuminherit0");
  EXPECT_EQ(column("import-codex-a", "created_at || '/' || updated_at"),
            std::to_string(db::ts_to_ms("2025-06-01T10:00:00.000Z")) + "/" +
                std::to_string(db::ts_to_ms("2025-06-02T08:00:00.000Z")));
  EXPECT_EQ(column("import-codex-a", "COALESCE(project_id, '-') || COALESCE(provider_id, '-')"),
            "--");
  EXPECT_NE(file("import-codex-a.jsonl").find("\"createdAt\":\"2025-06-01T10:00:00.000Z\""),
            std::string::npos);

  // The second import of the id changes nothing, even with other content.
  const std::string transcript = file("import-codex-a.jsonl");
  auto again = sessions::import_session(db_, summary("import-codex-a"), {ui("x", "user", "x")});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(file("import-codex-a.jsonl"), transcript);
  EXPECT_EQ(index("import-codex-a"), "m1@0/- m2@1/-");
  // A deleted row counts as existing.
  ASSERT_TRUE(db_.conn.execute("UPDATE sessions SET deleted_at = 1 WHERE id = 'import-codex-a'"));
  auto deleted = sessions::import_session(db_, summary("import-codex-a"), {});
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);

  // Other modes become agent; an empty list leaves only the header.
  auto other = summary("import-tarn-b");
  other.mode = "Plan";
  ASSERT_TRUE(import(other, {}));
  EXPECT_EQ(column("import-tarn-b", "mode"), "agent");
  EXPECT_EQ(last_seq("import-tarn-b"), 0);
  EXPECT_EQ(index("import-tarn-b"), "");
  auto header = file("import-tarn-b.jsonl");
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 1);
}

TEST_F(Import, ProjectsAndUnreadableTimes) {
  ASSERT_TRUE(
      db_.conn.execute("INSERT INTO projects (path, name, created_at, last_opened_at) VALUES "
                       "('/known', 'known', 1, 5)"));
  auto blank = summary("blank-project");
  blank.project_path = "   ";
  blank.created_at = "not a time";
  const int64_t before = db::now_ms();
  ASSERT_TRUE(import(blank, {}));
  EXPECT_EQ(column("blank-project", "COALESCE(project_id, '-')"), "-");
  EXPECT_GE(std::stoll(column("blank-project", "created_at")), before);
  EXPECT_NE(file("blank-project.jsonl").find("\"createdAt\":\"not a time\""), std::string::npos);

  auto known = summary("known-project");
  known.project_path = "/known";
  ASSERT_TRUE(import(known, {}));
  EXPECT_EQ(column("known-project",
                   "(SELECT path || last_opened_at FROM projects p WHERE p.id = project_id)"),
            "/known5");
  auto fresh = summary("fresh-project");
  fresh.project_path = "/fresh/place/";
  ASSERT_TRUE(import(fresh, {}));
  EXPECT_EQ(
      column("fresh-project", "(SELECT path || name FROM projects p WHERE p.id = project_id)"),
      "/fresh/placeplace");
}

TEST_F(Import, FailuresLeaveNothing) {
  auto bad = summary("import-codex-bad");
  bad.thinking_level = "huge";
  auto r = sessions::import_session(db_, bad, {ui("m1", "user", "x")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_FALSE(std::filesystem::exists(transcript("import-codex-bad")));

  // A message id repeated within the conversation fails the index step: the transcript written
  // before it is removed again and no row stays.
  auto twice = sessions::import_session(db_, summary("second"),
                                        {ui("same", "user", "x"), ui("same", "user", "y")});
  ASSERT_FALSE(twice);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions WHERE id = 'second'"), 0);
  EXPECT_FALSE(std::filesystem::exists(transcript("second")));

  // A message id another session's index holds is kept under the importing session's name.
  ASSERT_TRUE(import(summary("first"), {ui("shared", "user", "x")}));
  ASSERT_TRUE(import(summary("third"), {ui("shared", "user", "y"), ui("own", "user", "z")}));
  EXPECT_EQ(ids("first"), "shared");
  EXPECT_EQ(ids("third"), "third:shared own");

  auto invalid = sessions::import_session(db_, summary("bad/id"), {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sessions WHERE id = 'bad/id'"), 0);
}

}  // namespace
}  // namespace sessions_test

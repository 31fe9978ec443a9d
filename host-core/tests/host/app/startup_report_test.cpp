// The report a refused start prints (error_report of what AppState::open fails with): the
// message, then each cause on a line of its own, and the database file named once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/state.h"
#include "common/files.h"
#include "text/sha256.h"

namespace {

namespace fs = std::filesystem;

void sql(const fs::path& db, const std::string& text) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(c, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(c);
}

struct RefusedStart {
  const char* name;
  std::function<void(const fs::path& root)> make;
  // The report, with "<db>" for the database's path and "<root>" for the data root.
  std::string report;
};

std::string filled(std::string text, const fs::path& root) {
  for (auto [mark, value] : {std::pair<std::string, std::string>{"<db>", (root / "tarn.sqlite").string()},
                             std::pair<std::string, std::string>{"<root>", root.string()}}) {
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value);
  }
  return text;
}

class StartupReport : public ::testing::TestWithParam<RefusedStart> {};

TEST_P(StartupReport, CausesStandOnLinesOfTheirOwnAndTheFileIsNamedOnce) {
  const RefusedStart& c = GetParam();
  test_files::TempDir tmp{"velt-startup-report"};
  c.make(tmp.path());
  auto opened = state::AppState::open(tmp.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(error_report(opened.error()), filled(c.report, tmp.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Refused, StartupReport,
    ::testing::Values(
        RefusedStart{"DatabaseIsAFolder",
                     [](const fs::path& root) { fs::create_directories(root / "tarn.sqlite"); },
                     "Error: open database <db>\n\nCaused by:\n"
                     "    0: open sqlite\n"
                     "    1: unable to open database file (Is a directory)\n"},
        RefusedStart{"TablesWithoutVersion",
                     [](const fs::path& root) { sql(root / "tarn.sqlite", "CREATE TABLE t (x);"); },
                     "Error: database <db> has tables but no schema version; refusing to touch "
                     "it\n"},
        RefusedStart{"NewerVersion",
                     [](const fs::path& root) {
                       sql(root / "tarn.sqlite", "CREATE TABLE t (x); PRAGMA user_version = 22;");
                     },
                     "Error: open database <db>\n\nCaused by:\n"
                     "    database schema version 22 is newer than supported 21\n"},
        RefusedStart{"MigrationRefusesData",
                     [](const fs::path& root) {
                       sql(root / "tarn.sqlite",
                           "CREATE TABLE sessions (id TEXT PRIMARY KEY, mode TEXT NOT NULL, "
                           "created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
                           "INSERT INTO sessions VALUES ('s9', 'review', 1, 1);"
                           "PRAGMA user_version = 7;");
                     },
                     "Error: open database <db>\n\nCaused by:\n"
                     "    0: apply schema v7 to v8 migration; backup <root>/tarn.sqlite.v7.bak "
                     "remains\n"
                     "    1: session 's9' has invalid mode 'review'; expected 'agent', 'plan' or "
                     "'goal'\n"},
        RefusedStart{"RecoveryCannotFinish",
                     [](const fs::path& root) {
                       sql(root / "tarn.sqlite", "CREATE TABLE t (x);");
                       std::string bytes = test_files::read(root / "tarn.sqlite");
                       std::fill_n(bytes.begin(), 100, 'x');
                       test_files::write(root / "tarn.sqlite", bytes);
                       fs::create_directories(root / "tarn.sqlite.recovering" / "x");
                     },
                     "Error: recover damaged database <db>; it is left as it was: move it aside "
                     "to start with a new database\n\nCaused by:\n"
                     "    create <db>.recovering: File exists (os error 17)\n"},
        RefusedStart{"MachineKeyOfWrongLength",
                     [](const fs::path& root) {
                       fs::create_directories(root / "secrets");
                       test_files::write(root / "secrets" / ".machine-key", std::string(33, 'k'));
                       test_files::write(root / "secrets" / (text::sha256_hex("r") + ".bin"), "AAAA");
                     },
                     "Error: invalid machine key length: <root>/secrets/.machine-key holds 33 "
                     "bytes, expected 32; 1 secret file depends on it\n"}),
    [](const ::testing::TestParamInfo<RefusedStart>& info) { return std::string(info.param.name); });

}  // namespace

// The relocation command through the real executable: exit status, what it prints, and the
// copy it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "db/model.h"
#include "platform/fd.h"
#include "platform/spawn.h"

namespace {

namespace fs = std::filesystem;

using test_files::read;
using test_files::write;

class RelocationCliTest : public ::testing::Test {
 protected:
  RelocationCliTest() {
    fs::create_directories(dir_ / "old");
    fs::create_directories(dir_ / "new");
  }

  struct Run {
    int status = -1;
    std::string out, err;
  };

  // Runs the host with these arguments; its data root variable points at a folder that must
  // stay absent, since the relocation mode creates no folders.
  Run run(const std::vector<std::string>& args) {
    const fs::path out_path = dir_ / "stdout", err_path = dir_ / "stderr";
    auto out = platform::open_fd(out_path.string(), O_WRONLY | O_CREAT | O_TRUNC);
    auto err = platform::open_fd(err_path.string(), O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(out && err);
    platform::SpawnOptions o;
    o.program = VELT_HOST_BIN;
    o.args = args;
    o.env = platform::environment_with({{"QUOR_AGENT_DATA_DIR", (dir_ / "data-root").string()}});
    o.stdout_mode = platform::Stdio::from_fd(out->get());
    o.stderr_mode = platform::Stdio::from_fd(err->get());
    auto child = platform::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    Run r;
    if (!child) return r;
    int raw = 0;
    EXPECT_EQ(::waitpid(child->pid, &raw, 0), child->pid);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read(out_path);
    r.err = read(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return r;
  }

  std::string old_root() const { return (dir_ / "old").string(); }
  std::string new_root() const { return (dir_ / "new").string(); }

  test_files::TempDir tmp_{"velt-reloc-cli"};
  fs::path dir_ = tmp_.path();
};

TEST_F(RelocationCliTest, UsageAndArgumentErrors) {
  const std::string usage =
      "Error: usage: velt-host-core --relocate-data <old-root> <copied-root>\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--relocate-data"}, usage},
      {{"--relocate-data", old_root()}, usage},
      {{"--relocate-data", old_root(), new_root(), "/x"}, usage},
      {{"--relocate-data", "old", new_root()}, "Error: relocation roots must be absolute\n"},
      {{"--relocate-data", old_root(), old_root()}, "Error: relocation roots must be disjoint\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(dir_ / "data-root"));
}

TEST_F(RelocationCliTest, RelocatesACopyAndLeavesTheRestByteIdentical) {
  const std::string o = old_root(), n = new_root();
  {
    auto db = db::model::Database::open(dir_ / "new" / "tarn.sqlite");
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->conn.execute(
        "INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (1, ?1, 'p', 1, "
        "1), (2, '/elsewhere', 'e', 1, 1)",
        o + "/p"));
  }
  const std::string header = R"({"type":"session","id":"s"})"
                             "\n";
  write(dir_ / "new" / "sessions" / "s.jsonl",
        header + R"({"type":"message","blocks":[{"type":"tool_call","path":")" + o +
            R"(/p/a.txt","text":")" + o + "\"}]}\n");
  const std::string untouched = R"({"type":"session","cwd":"/elsewhere"})"
                                "\n";
  write(dir_ / "new" / "sessions" / "u.jsonl", untouched);
  write(dir_ / "new" / "notes", "mentions " + o);

  auto r = run({"--relocate-data", o, n});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read(dir_ / "new" / "sessions" / "s.jsonl"),
            header + R"({"blocks":[{"path":")" + n + R"(/p/a.txt","text":")" + o +
                R"(","type":"tool_call"}],"type":"message"})"
                "\n");
  EXPECT_EQ(read(dir_ / "new" / "sessions" / "u.jsonl"), untouched);
  EXPECT_EQ(read(dir_ / "new" / "notes"), "mentions " + o);
  {
    auto c = db::Connection::open(dir_ / "new" / "tarn.sqlite");
    ASSERT_TRUE(c);
    auto st = c->prepare("SELECT path FROM projects ORDER BY id");
    ASSERT_TRUE(st);
    std::vector<std::string> paths;
    while (*st->step()) paths.push_back(*st->get_text(0));
    EXPECT_EQ(paths, (std::vector<std::string>{n + "/p", "/elsewhere"}));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "old"));
  EXPECT_FALSE(fs::exists(dir_ / "data-root"));
}

TEST_F(RelocationCliTest, FailureReportsTheCause) {
  const std::string bad = R"({"cwd":")" + old_root() + "/x\"}\nnot json\n";
  write(dir_ / "new" / "sessions" / "s.jsonl", bad);
  auto r = run({"--relocate-data", old_root(), new_root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: parse relocation transcript\n\nCaused by:\n    ")) << r.err;
  EXPECT_EQ(read(dir_ / "new" / "sessions" / "s.jsonl"), bad);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "new" / "sessions"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s.jsonl"});
}

}  // namespace

#include "capabilities/enable_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../common/files.h"
#include "common/file_faults.h"
#include "common/log_capture.h"
#include "platform/fd.h"
#include "relocation/relocation.h"

namespace {

namespace fs = std::filesystem;
using agent_capabilities::CapabilityLevel;
using agent_capabilities::CapabilityState;
using agent_capabilities::state_key;
constexpr auto kGlobal = CapabilityLevel::kGlobal;
constexpr auto kProject = CapabilityLevel::kProject;

mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class EnableState : public ::testing::Test {
 protected:
  test_files::TempDir root_;
  fs::path file(const std::string& kind = "skills") {
    return root_.path() / "agent-capabilities" / (kind + ".json");
  }
};

TEST(StateKey, Text) {
  EXPECT_EQ(state_key("skills", kGlobal, "review", std::nullopt),
            R"({"kind":"skills","level":"global","id":"review"})");
  EXPECT_EQ(state_key("mcp", kProject, "db", std::string_view(" C:\\Work\\Ä\"q\\ ")),
            R"({"kind":"mcp","level":"project","id":"db","project_path":"C:/Work/Ä\"q"})");
  EXPECT_EQ(state_key("skills", kGlobal, "a", std::string_view("   ")),
            R"({"kind":"skills","level":"global","id":"a","project_path":""})");
  EXPECT_EQ(state_key("skills", kProject, "a", std::string_view("/p///")),
            state_key("skills", kProject, "a", std::string_view(" \\p\\ ")));
  EXPECT_NE(state_key("skills", kProject, "a", std::string_view("/P")),
            state_key("skills", kProject, "a", std::string_view("/p")));
}

TEST_F(EnableState, NoFileMeansEnabledAndNothingCreated) {
  auto s = CapabilityState::load(root_.path(), "skills");
  EXPECT_TRUE(s.enabled("skills", kGlobal, "x", std::nullopt));
  EXPECT_TRUE(s.enabled("skills", kProject, "x", std::string_view("/p")));
  EXPECT_TRUE(s.disabled_ids("skills", kGlobal).empty());
  EXPECT_FALSE(fs::exists(root_.path() / "agent-capabilities"));
}

TEST_F(EnableState, FileBytesAndModes) {
  auto s = CapabilityState::load(root_.path(), "skills");
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "review", std::nullopt, false));
  EXPECT_EQ(test_files::read(file()),
            "{\n  \"values\": {\n    \"{\\\"kind\\\":\\\"skills\\\",\\\"level\\\":\\\"global\\\","
            "\\\"id\\\":\\\"review\\\"}\": false\n  }\n}");
  EXPECT_EQ(mode_of(root_.path() / "agent-capabilities"), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "review", std::nullopt, true));
  EXPECT_EQ(test_files::read(file()), "{\n  \"values\": {}\n}");
  // Loaded again, from what was saved.
  ASSERT_TRUE(s.set_enabled("skills", kProject, "p1", std::string_view("/w/"), false));
  auto again = CapabilityState::load(root_.path(), "skills");
  EXPECT_EQ(again.values(), s.values());
  EXPECT_FALSE(again.enabled("skills", kProject, "p1", std::string_view(" /w")));
}

TEST_F(EnableState, ProjectEntries) {
  auto s = CapabilityState::load(root_.path(), "skills");
  ASSERT_TRUE(s.set_enabled("skills", kProject, "lint", std::string_view("/repo"), false));
  EXPECT_EQ(s.values().size(), 1u);
  EXPECT_EQ(s.get("skills", kProject, "lint", std::string_view("/repo/")), false);
  EXPECT_TRUE(s.enabled("skills", kProject, "lint", std::string_view("/other")));
  ASSERT_TRUE(s.set_enabled("skills", kProject, "lint", std::string_view("/repo"), true));
  EXPECT_TRUE(s.values().empty());
}

TEST_F(EnableState, GlobalOverrides) {
  auto s = CapabilityState::load(root_.path(), "mcp");
  const auto a = std::string_view("/a"), b = std::string_view("/b");
  // Disabled globally, enabled for one project.
  ASSERT_TRUE(s.set_enabled("mcp", kGlobal, "g", std::nullopt, false));
  ASSERT_TRUE(s.set_enabled("mcp", kGlobal, "g", a, true));
  EXPECT_EQ(s.get("mcp", kGlobal, "g", a), true);
  EXPECT_TRUE(s.enabled("mcp", kGlobal, "g", a));
  EXPECT_FALSE(s.enabled("mcp", kGlobal, "g", b));
  EXPECT_FALSE(s.enabled("mcp", kGlobal, "g", std::nullopt));
  // Enabling globally leaves the true override.
  ASSERT_TRUE(s.set_enabled("mcp", kGlobal, "g", std::nullopt, true));
  EXPECT_EQ(s.get("mcp", kGlobal, "g", a), true);
  EXPECT_EQ(s.values().size(), 1u);
  // Enabled globally: disabling for a project stores false; enabling it back removes it.
  ASSERT_TRUE(s.set_enabled("mcp", kGlobal, "h", b, false));
  EXPECT_EQ(s.get("mcp", kGlobal, "h", b), false);
  ASSERT_TRUE(s.set_enabled("mcp", kGlobal, "h", b, true));
  EXPECT_FALSE(s.get("mcp", kGlobal, "h", b));
  EXPECT_EQ(s.disabled_ids("mcp", kGlobal), std::vector<std::string>{});
}

TEST_F(EnableState, DisabledIds) {
  test_files::write(file(), R"({"values":{
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"zeta\"}": false,
    "{ \"id\": \"alpha\", \"level\": \"global\", \"kind\": \"skills\", \"x\": 1 }": false,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"nul\",\"project_path\":null}": false,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"on\"}": true,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"ovr\",\"project_path\":\"/p\"}": false,
    "{\"kind\":\"mcp\",\"level\":\"global\",\"id\":\"other\"}": false,
    "{\"kind\":\"skills\",\"level\":\"project\",\"id\":\"proj\"}": false,
    "not a key": false}, "unknown": 1})");
  auto s = CapabilityState::load(root_.path(), "skills");
  EXPECT_EQ(s.disabled_ids("skills", kGlobal), (std::vector<std::string>{"alpha", "nul", "zeta"}));
  EXPECT_EQ(s.disabled_ids("skills", kProject), std::vector<std::string>{"proj"});
}

// The files set aside beside the state file, by name.
std::vector<fs::path> kept_aside(const fs::path& file) {
  std::vector<fs::path> out;
  if (!fs::exists(file.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-"))
      out.push_back(e.path());
  }
  return out;
}

TEST_F(EnableState, UnreadableFileIsKeptAsideWithTheEntriesOfItsWholeLines) {
  // A file as the store writes it: three entries, one per line.
  auto writer = CapabilityState::load(root_.path(), "skills");
  ASSERT_TRUE(writer.set_enabled("skills", kGlobal, "alpha", std::nullopt, false));
  ASSERT_TRUE(writer.set_enabled("skills", kGlobal, "beta", std::nullopt, false));
  ASSERT_TRUE(writer.set_enabled("skills", kProject, "gamma", std::string_view("/p"), false));
  const std::string whole = test_files::read(file());
  fs::remove(file());
  const std::string alpha = state_key("skills", kGlobal, "alpha", std::nullopt);
  const std::string beta = state_key("skills", kGlobal, "beta", std::nullopt);
  const std::string gamma = state_key("skills", kProject, "gamma", std::string_view("/p"));
  std::string garbled = whole;
  garbled[garbled.find("false", garbled.find("beta"))] = 'X';

  struct Case {
    std::string name;
    std::string text;
    std::map<std::string, bool> kept;
  };
  const std::vector<Case> cases = {
      {"cut inside the last entry",
       whole.substr(0, whole.rfind("gamma")),
       {{alpha, false}, {beta, false}}},
      {"cut after a whole entry",
       whole.substr(0, whole.find(",", whole.find("beta")) + 1),
       {{alpha, false}, {beta, false}}},
      {"one value garbled", garbled, {{alpha, false}, {gamma, false}}},
      {"a value not a boolean", R"({"values":{"k":1}})", {}},
      {"an object cut short", "{", {}},
      {"not UTF-8 text", "\xff\xfe", {}},
      {"values not an object", R"({"values":[]})", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::write(file(), c.text);
    test_log::LogCapture log;
    auto s = CapabilityState::load(root_.path(), "skills");
    EXPECT_EQ(s.values(), c.kept);
    // The damaged file is kept, byte for byte, under a name that says so, and the log names it.
    const auto aside = kept_aside(file());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test_files::read(aside[0]), c.text);
    EXPECT_NE(log.text().find("warning enable state file cannot be read"), std::string::npos);
    EXPECT_NE(log.text().find(aside[0].string()), std::string::npos) << log.text();
    // What was read back is already stored again; nothing else is.
    if (c.kept.empty()) {
      EXPECT_FALSE(fs::exists(file()));
    } else {
      EXPECT_EQ(CapabilityState::load(root_.path(), "skills").values(), c.kept);
    }
    // The store goes on working; the kept file is never touched again.
    ASSERT_TRUE(s.set_enabled("skills", kGlobal, "x", std::nullopt, false));
    EXPECT_EQ(s.enabled("skills", kGlobal, "x", std::nullopt), false);
    EXPECT_EQ(test_files::read(aside[0]), c.text);
    fs::remove(aside[0]);
    fs::remove(file());
  }
  // A readable file without `values` is an empty store, not a damaged one.
  test_files::write(file(), R"({"other":1})");
  EXPECT_TRUE(CapabilityState::load(root_.path(), "skills").values().empty());
  EXPECT_TRUE(kept_aside(file()).empty());
  EXPECT_EQ(test_files::read(file()), R"({"other":1})");
}

TEST_F(EnableState, UnreadableFileThatCannotBeMovedIsNeverOverwritten) {
  test_files::write(file(), "{\n  \"values\": {\n    \"{\\\"kind\\\":\\\"skills\\\"");
  const std::string damaged = test_files::read(file());
  std::optional<CapabilityState> s;
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kRename, EACCES, "skills.json");
    s.emplace(CapabilityState::load(root_.path(), "skills"));
  }
  auto r = s->set_enabled("skills", kGlobal, "x", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot be read and is kept as it is"), std::string::npos)
      << r.error().message;
  EXPECT_EQ(test_files::read(file()), damaged);
  EXPECT_TRUE(kept_aside(file()).empty());
  // The next start moves it aside and saves again.
  auto later = CapabilityState::load(root_.path(), "skills");
  ASSERT_TRUE(later.set_enabled("skills", kGlobal, "x", std::nullopt, false));
  ASSERT_EQ(kept_aside(file()).size(), 1u);
  EXPECT_EQ(test_files::read(kept_aside(file())[0]), damaged);
}

// A file that could not be read tells nothing about its content: a passing fault (a permission,
// an I/O error, descriptors used up at start-up) must not switch back on what the user switched
// off, so the file stays as it is, the store is empty for the run and refuses to save over it,
// and the next start reads it again. Permission bits do not bind root, so the fault seam refuses
// the read; descriptors are used up for real.
TEST_F(EnableState, AFileThatCannotBeReadStaysAndIsNeverOverwritten) {
  for (const test_files::ReadFault& c : test_files::read_faults("skills.json")) {
    SCOPED_TRACE(c.name);
    {
      auto s = CapabilityState::load(root_.path(), "skills");
      ASSERT_TRUE(s.set_enabled("skills", kGlobal, "off", std::nullopt, false));
      ASSERT_TRUE(s.set_enabled("skills", kGlobal, "per-project", std::string_view("/p"), false));
    }
    const std::string before = test_files::read(file());
    test_log::LogCapture log;
    std::optional<CapabilityState> s;
    {
      auto fault = c.start();
      s.emplace(CapabilityState::load(root_.path(), "skills"));
    }
    EXPECT_TRUE(s->values().empty());
    EXPECT_TRUE(s->enabled("skills", kGlobal, "off", std::nullopt));
    const std::string cause = platform::os_error_text(c.error);
    EXPECT_NE(log.text().find("warning enable state file cannot be read; it is left as it is"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find(cause), std::string::npos) << log.text();
    // Every save is refused with the cause, whatever the change, and the file stays whole.
    const std::string refusal = "enable state " + file().string() +
                                " could not be read at start-up and is kept as it is: " + cause;
    auto changed = s->set_enabled("skills", kGlobal, "other", std::nullopt, false);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message, refusal);
    EXPECT_EQ(s->prune("skills", kGlobal, std::nullopt, {}).error().message, refusal);
    EXPECT_EQ(s->save().error().message, refusal);
    EXPECT_EQ(test_files::read(file()), before);
    EXPECT_TRUE(kept_aside(file()).empty());
    // The next start reads it again.
    auto later = CapabilityState::load(root_.path(), "skills");
    EXPECT_FALSE(later.enabled("skills", kGlobal, "off", std::nullopt));
    EXPECT_FALSE(later.enabled("skills", kGlobal, "per-project", std::string_view("/p")));
    fs::remove(file());
  }
}

TEST_F(EnableState, AFolderInPlaceOfTheFileIsLeftAndNotSavedOver) {
  fs::create_directories(file() / "inside");
  test_log::LogCapture log;
  auto s = CapabilityState::load(root_.path(), "skills");
  EXPECT_TRUE(s.values().empty());
  auto r = s.set_enabled("skills", kGlobal, "x", std::nullopt, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("could not be read at start-up and is kept as it is: " +
                                   platform::os_error_text(EISDIR)),
            std::string::npos)
      << r.error().message;
  EXPECT_TRUE(fs::is_directory(file() / "inside"));
  EXPECT_TRUE(kept_aside(file()).empty());
}

// The enable state lives in the data root, which a user may have made read-only while its files
// stay writable: saves then write the file in place.
TEST_F(EnableState, SavesInAFolderThatTakesNoNewEntry) {
  auto s = CapabilityState::load(root_.path(), "skills");
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "a", std::nullopt, false));
  {
    test_files::ReadOnlyFolder locked(file().parent_path());
    ASSERT_TRUE(s.set_enabled("skills", kGlobal, "b", std::nullopt, false));
    // A kind without a file yet needs a new entry: refused with the cause.
    auto mcp = CapabilityState::load(root_.path(), "mcp");
    auto r = mcp.set_enabled("mcp", kGlobal, "m", std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno, EACCES) << r.error().message;
  }
  EXPECT_EQ(CapabilityState::load(root_.path(), "skills").values(), s.values());
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(EnableState, Prune) {
  auto s = CapabilityState::load(root_.path(), "skills");
  const auto p = std::string_view("/Proj"), q = std::string_view("/q");
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "live", std::nullopt, false));
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "gone", std::nullopt, false));
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "gone2", p, false));
  ASSERT_TRUE(s.set_enabled("skills", kProject, "pa", p, false));
  ASSERT_TRUE(s.set_enabled("skills", kProject, "qa", q, false));
  ASSERT_TRUE(s.set_enabled("mcp", kGlobal, "other-kind", std::nullopt, false));
  const auto before = test_files::read(file());

  // Nothing to remove: the file is not written.
  fs::remove(file());
  ASSERT_TRUE(s.prune("skills", kGlobal, std::nullopt, {"live", "gone", "gone2"}));
  EXPECT_FALSE(fs::exists(file()));
  test_files::write(file(), before);

  ASSERT_TRUE(s.prune("skills", kGlobal, std::nullopt, {"live"}));
  EXPECT_EQ(s.get("skills", kGlobal, "live", std::nullopt), false);
  EXPECT_FALSE(s.get("skills", kGlobal, "gone", std::nullopt));
  EXPECT_FALSE(s.get("skills", kGlobal, "gone2", p));
  // Project level: letter case of the path does not matter; other projects stay.
  ASSERT_TRUE(s.prune("skills", kProject, std::string_view("/proj/"), {}));
  EXPECT_FALSE(s.get("skills", kProject, "pa", p));
  EXPECT_EQ(s.get("skills", kProject, "qa", q), false);
  EXPECT_EQ(s.get("mcp", kGlobal, "other-kind", std::nullopt), false);
  // An empty global scan clears the whole global level of the kind, overrides included.
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "x", q, false));
  ASSERT_TRUE(s.prune("skills", kGlobal, std::nullopt, {}));
  EXPECT_TRUE(s.disabled_ids("skills", kGlobal).empty());
  EXPECT_FALSE(s.get("skills", kGlobal, "x", q));
  EXPECT_EQ(CapabilityState::load(root_.path(), "skills").values(), s.values());
}

TEST_F(EnableState, PruneAndForgetDropUnparseableKeys) {
  test_files::write(file(), R"({"values":{"junk": false,
    "{\"kind\":\"skills\",\"level\":\"project\",\"id\":\"a\",\"project_path\":\"/P\"}": false,
    "{\"kind\":\"skills\",\"level\":\"project\",\"id\":\"a\",\"project_path\":\"/other\"}": false,
    "{\"kind\":\"skills\",\"level\":\"project\",\"id\":\"a\"}": false}})");
  auto s = CapabilityState::load(root_.path(), "skills");
  EXPECT_TRUE(s.forget("skills", kProject, "a", std::string_view("/p")));
  EXPECT_EQ(s.values().size(), 2u);  // junk and the /P entry gone
  EXPECT_FALSE(s.forget("skills", kProject, "a", std::string_view("/p")));
  EXPECT_TRUE(s.forget("skills", kProject, "a", std::nullopt));
  EXPECT_EQ(s.values().size(), 1u);
}

TEST_F(EnableState, SaveFailingHalfWayLeavesTheOldFile) {
  auto s = CapabilityState::load(root_.path(), "skills");
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "one", std::nullopt, false));
  const std::string before = test_files::read(file());
  {
    test_files::FileFaults fault;
    fault.fail(platform::FileOp::kWrite, ENOSPC, "skills.json");
    auto r = s.set_enabled("skills", kGlobal, "two", std::nullopt, false);
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(test_files::read(file()), before);
  // The change stayed in memory and goes out with the next save; no temporary file is left.
  EXPECT_EQ(s.get("skills", kGlobal, "two", std::nullopt), false);
  ASSERT_TRUE(s.save());
  EXPECT_EQ(CapabilityState::load(root_.path(), "skills").values(), s.values());
  int entries = 0;
  for (auto& e : fs::directory_iterator(root_.path() / "agent-capabilities")) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(EnableState, SaveKeepsLinksHardLinksAndModes) {
  // A state file that is a link: the file it points to is replaced, the link stays.
  test_files::TempDir elsewhere;
  const fs::path real = elsewhere.path() / "real.json";
  test_files::write(real, "{}");
  ::chmod(real.c_str(), 0640);
  fs::create_directories(file().parent_path());
  fs::create_symlink(real, file());
  auto s = CapabilityState::load(root_.path(), "skills");
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "x", std::nullopt, false));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_NE(test_files::read(real).find("false"), std::string::npos);
  EXPECT_EQ(mode_of(real), 0640u);

  // A file with a second hard link is written in place, so both names see the change.
  const fs::path mcp = file("mcp"), twin = elsewhere.path() / "twin.json";
  test_files::write(mcp, "{}");
  fs::create_hard_link(mcp, twin);
  auto m = CapabilityState::load(root_.path(), "mcp");
  ASSERT_TRUE(m.set_enabled("mcp", kGlobal, "y", std::nullopt, false));
  EXPECT_EQ(test_files::read(twin), test_files::read(mcp));
  EXPECT_NE(test_files::read(twin).find("false"), std::string::npos);
}

TEST_F(EnableState, FoundAfterRelocation) {
  test_files::TempDir old_root;
  auto s = CapabilityState::load(root_.path(), "skills");
  const std::string old_project = old_root.path().string() + "/proj";
  ASSERT_TRUE(s.set_enabled("skills", kProject, "a", std::string_view(old_project), false));
  ASSERT_TRUE(s.set_enabled("skills", kGlobal, "b", std::string_view(old_project), false));
  data_relocation::Roots roots(old_root.path().string(), fs::canonical(old_root.path()).string(),
                               root_.path().string());
  ASSERT_TRUE(data_relocation::rewrite_capability_file(file(), roots));
  auto moved = CapabilityState::load(root_.path(), "skills");
  const std::string new_project = root_.path().string() + "/proj";
  EXPECT_FALSE(moved.enabled("skills", kProject, "a", std::string_view(new_project)));
  EXPECT_FALSE(moved.enabled("skills", kGlobal, "b", std::string_view(new_project)));
  EXPECT_TRUE(moved.enabled("skills", kProject, "a", std::string_view(old_project)));
}

}  // namespace

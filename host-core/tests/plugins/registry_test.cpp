#include "plugins/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../common/env.h"
#include "../common/file_faults.h"
#include "../common/log_capture.h"
#include "platform/fd.h"
#include "plugin_dirs_fixture.h"
#include "plugins/model/summary.h"

namespace {

namespace fs = std::filesystem;
using plugin_dirs::make_plugin;
using plugin_dirs::Root;
using plugin_dirs::summary;
using plugins::model::PluginSummary;

std::vector<std::string> ids(const std::vector<PluginSummary>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

void write_registry(const Root& r, const std::vector<PluginSummary>& entries) {
  test_files::write(r.registry_file(), plugins::model::write_registry_document(entries));
}

TEST(PluginRegistry, FreshRootWritesEmptyRegistryAndPrivateFolders) {
  Root r;
  auto m = r.open();
  EXPECT_TRUE(m.list().empty());
  EXPECT_EQ(m.locale(), "en");
  EXPECT_EQ(test_files::read(r.registry_file()), "[]");
  for (const char* sub : {"installed", "disabled", "data", "logs", "cache/download", "cache/backup",
                          "market"}) {
    EXPECT_TRUE(fs::is_directory(r.plugins() / sub)) << sub;
    EXPECT_EQ(fs::status(r.plugins() / sub).permissions() & fs::perms::all, fs::perms::owner_all)
        << sub;
  }
}

std::vector<fs::path> kept_aside(const Root& r) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(r.plugins())) {
    if (e.path().filename().string().starts_with("registry.json.unreadable-"))
      out.push_back(e.path());
  }
  return out;
}

TEST(PluginRegistry, UnreadableRegistryIsKeptAsideAndTheRegistryStartsEmpty) {
  const std::string whole = plugins::model::write_registry_document(
      {summary("first", "1.0.0", "installed"), summary("second", "2.0.0", "marketplace")});
  std::string garbled = whole;
  garbled[garbled.find("second")] = '\x01';
  const std::pair<std::string, std::string> cases[] = {
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"a control byte in a string", garbled},
      {"not json", "not json"},
      {"an object", "{\"a\":1}"},
      {"an entry missing fields", "[{\"id\":\"x\"}]"},
      {"trailing text", "[] trailing"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    Root r;
    test_files::write(r.registry_file(), text);
    make_plugin(r.plugins() / "installed" / "first", "first", "1.0.0");
    test_log::LogCapture log;
    auto m = r.open();
    EXPECT_TRUE(m.list().empty());
    const auto aside = kept_aside(r);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test_files::read(aside[0]), text);
    EXPECT_NE(log.text().find("warning plug-in registry cannot be read"), std::string::npos);
    EXPECT_NE(log.text().find(aside[0].string()), std::string::npos) << log.text();
    // A fresh registry takes its place; the installed copy stays where it was.
    EXPECT_EQ(test_files::read(r.registry_file()), "[]");
    EXPECT_TRUE(fs::exists(r.plugins() / "installed" / "first" / "manifest.json"));
    ASSERT_TRUE(m.upsert_summary(summary("third", "1.0.0", "installed")));
    EXPECT_EQ(ids(r.stored()), std::vector<std::string>{"third"});
    EXPECT_EQ(test_files::read(aside[0]), text);
  }
}

TEST(PluginRegistry, UnreadableRegistryThatCannotBeMovedIsNeverOverwritten) {
  Root r;
  const std::string cut = "[\n  {\n    \"id\": \"first\",\n    \"na";
  test_files::write(r.registry_file(), cut);
  std::optional<plugins::registry::PluginManager> m;
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kRename, EACCES, "registry.json");
    m.emplace(r.open());
  }
  EXPECT_TRUE(m->list().empty());
  EXPECT_EQ(test_files::read(r.registry_file()), cut);
  auto up = m->upsert_summary(summary("second", "1.0.0", "installed"));
  ASSERT_FALSE(up);
  EXPECT_NE(up.error().message.find("cannot be read and is kept as it is"), std::string::npos)
      << up.error().message;
  EXPECT_EQ(test_files::read(r.registry_file()), cut);
  EXPECT_TRUE(kept_aside(r).empty());
}

// A registry that could not be read says nothing about its content: a passing fault at start-up
// (a permission, an I/O error, descriptors used up) must not cost the list of installed
// plug-ins. The file stays, the list is empty for the run, every save is refused with the cause,
// and the next start reads the file again. Permission bits do not bind root, so the fault seam
// refuses the read; descriptors are used up for real.
TEST(PluginRegistry, ARegistryThatCannotBeReadStaysAndIsNeverOverwritten) {
  for (const test_files::ReadFault& c : test_files::read_faults("registry.json")) {
    SCOPED_TRACE(c.name);
    Root r;
    write_registry(r, {summary("first", "1.0.0", "installed")});
    make_plugin(r.plugins() / "installed" / "first", "first", "1.0.0");
    const std::string before = test_files::read(r.registry_file());
    test_log::LogCapture log;
    std::optional<plugins::registry::PluginManager> m;
    {
      auto fault = c.start();
      m.emplace(r.open());
    }
    EXPECT_TRUE(m->list().empty());
    const std::string cause = platform::os_error_text(c.error);
    EXPECT_NE(log.text().find("warning plug-in registry cannot be read; it is left as it is"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find(cause), std::string::npos) << log.text();
    auto up = m->upsert_summary(summary("second", "1.0.0", "installed"));
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message, "plug-in registry " + r.registry_file().string() +
                                      " could not be read at start-up and is kept as it is: " +
                                      cause);
    EXPECT_EQ(test_files::read(r.registry_file()), before);
    EXPECT_TRUE(kept_aside(r).empty());
    // The next start reads it again.
    EXPECT_EQ(ids(r.open().list()), std::vector<std::string>{"first"});
  }
}

TEST(PluginRegistry, EmbeddedSurfacesAreRetired) {
  Root r;
  write_registry(r, {summary("tarn.browser", "1.0.0", "installed"),
                     summary("keep.me", "1.0.0", "installed"),
                     summary("tarn.file-manager", "1.0.0", "builtin")});
  auto m = r.open();
  EXPECT_EQ(ids(m.list()), std::vector<std::string>{"keep.me"});
  EXPECT_EQ(ids(r.stored()), std::vector<std::string>{"keep.me"});
  EXPECT_FALSE(m.get("tarn.browser"));
  auto up = m.upsert_summary(summary("tarn.browser", "2.0.0", "installed"));
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message,
            "PLUGIN_INVALID: this surface is part of the application and cannot be installed as "
            "a plugin");
}

TEST(PluginRegistry, BuiltinFolderBlankOrAFileDropsBuiltinEntries) {
  Root r;
  test_files::write(r.work() / "a-file", "");
  for (const std::optional<std::string>& dir :
       {std::optional<std::string>("   "), std::optional<std::string>((r.work() / "a-file").string()),
        std::optional<std::string>(), std::optional<std::string>((r.work() / "missing").string())}) {
    auto bundled = summary("inst", "1.0.0", "installed");
    bundled.bundled = true;
    write_registry(r, {summary("old.builtin", "1.0.0", "builtin"), bundled});
    auto m = r.open(dir);
    EXPECT_EQ(ids(m.list()), std::vector<std::string>{"inst"});
    EXPECT_FALSE(m.list()[0].bundled);
    EXPECT_TRUE(m.builtin_ids().empty());
    EXPECT_EQ(ids(r.stored()), std::vector<std::string>{"inst"});
  }
}

TEST(PluginRegistry, EnvironmentVariableNamesTheBuiltinFolder) {
  Root r;
  make_plugin(r.work() / "builtin/one", "b.one", "1.0.0");
  test_env::EnvGuard env(plugins::registry::kBuiltinDirVariable,
                         "  " + (r.work() / "builtin").string() + "\n");
  auto m = plugins::registry::PluginManager::open(
      r.root(), plugins::marketplace::MarketChannel::Official, std::nullopt);
  EXPECT_EQ(ids(m.list()), std::vector<std::string>{"b.one"});
}

TEST(PluginRegistry, BuiltinAgainstInstalledCopyByVersion) {
  struct Case {
    std::string installed_version;
    bool installed_wins;
  };
  for (const Case& c : std::vector<Case>{{"1.2.0", true}, {"1.0.0", true}, {"0.9.0", false}}) {
    Root r;
    make_plugin(r.work() / "builtin/p", "shared.id", "1.0.0");
    auto market = summary("shared.id", c.installed_version, "marketplace");
    market.enabled = false;
    market.status = "disabled";
    market.scope = {.mode = activation::ActivationMode::kProjects, .projects = {"/work/a"}};
    market.installed_at = "2020-05-06T07:08:09+00:00";
    write_registry(r, {market, summary("other", "1.0.0", "installed")});

    auto m = r.open((r.work() / "builtin").string());
    const auto list = m.list();
    ASSERT_EQ(ids(list), (std::vector<std::string>{"other", "shared.id"})) << c.installed_version;
    const PluginSummary& got = list[1];
    EXPECT_TRUE(got.bundled);
    EXPECT_FALSE(list[0].bundled);
    EXPECT_EQ(got.source, c.installed_wins ? "marketplace" : "builtin") << c.installed_version;
    EXPECT_EQ(got.version, c.installed_wins ? c.installed_version : "1.0.0");
    // The user's choices survive either way.
    EXPECT_FALSE(got.enabled);
    EXPECT_EQ(got.status, "disabled");
    EXPECT_EQ(got.scope, market.scope);
    EXPECT_EQ(got.installed_at, std::optional<std::string>("2020-05-06T07:08:09+00:00"));
    EXPECT_EQ(r.stored(), m.entries());
  }
}

TEST(PluginRegistry, BuiltinPluginsFromTheFolder) {
  Root r;
  const fs::path builtin = r.work() / "builtin";
  make_plugin(builtin / "b", "b.plugin", "1.0.0", {"notify"},
              R"(,"enabledByDefault":false,"description":"d")");
  make_plugin(builtin / "a", "a.plugin", "2.0.0");
  make_plugin(builtin / "no-main", "no.main", "1.0.0");
  fs::remove(builtin / "no-main/index.js");
  make_plugin(builtin / "surface", "tarn.browser", "1.0.0");
  fs::create_directories(builtin / "empty");
  test_files::write(builtin / "loose-file", "x");
  // An earlier built-in entry of the id whose folder is now broken is dropped.
  write_registry(r, {summary("no.main", "1.0.0", "builtin")});

  auto m = r.open(builtin.string());
  const auto list = m.list();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"a.plugin", "b.plugin"}));  // sorted by folder
  EXPECT_EQ(m.builtin_ids(), (std::set<std::string>{"a.plugin", "b.plugin"}));
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].status, "ready");
  EXPECT_FALSE(list[1].enabled);  // enabledByDefault false
  EXPECT_EQ(list[1].status, "disabled");
  EXPECT_EQ(list[1].source, "builtin");
  EXPECT_EQ(list[1].path, std::optional<std::string>((builtin / "b").string()));
  EXPECT_EQ(list[1].permissions, std::vector<std::string>{"notify"});
  EXPECT_EQ(list[1].description, std::optional<std::string>("d"));
  ASSERT_TRUE(list[1].installed_at);
  EXPECT_TRUE(list[1].installed_at->ends_with("+00:00"));

  // A disabled built-in stays disabled across a restart.
  ASSERT_TRUE(m.set_enabled("a.plugin", false));
  auto again = r.open(builtin.string());
  EXPECT_FALSE(again.get("a.plugin")->enabled);
  EXPECT_EQ(again.get("a.plugin")->status, "disabled");
  EXPECT_EQ(again.get("a.plugin")->installed_at, list[0].installed_at);
}

// A built-in folder or manifest that is there but cannot be read for one start says nothing about
// which plug-ins it holds: no registered built-in is dropped, so the user's "off" survives.
TEST(PluginRegistry, AnUnreadableBuiltinIsNeverTakenForGone) {
  struct Case {
    std::string name;
    platform::FileOp op;
    std::string path_part;
  };
  for (const Case& c : std::vector<Case>{
           {"a manifest that cannot be read", platform::FileOp::kRead, "/a/manifest.json"},
           {"a folder that cannot be listed", platform::FileOp::kListDir, "builtin"}}) {
    SCOPED_TRACE(c.name);
    Root r;
    const fs::path builtin = r.work() / "builtin";
    make_plugin(builtin / "a", "a.plugin", "2.0.0");
    make_plugin(builtin / "b", "b.plugin", "1.0.0");
    {
      auto m = r.open(builtin.string());
      ASSERT_TRUE(m.set_enabled("a.plugin", false));
    }
    {
      test_files::FileFaults faults;
      faults.fail(c.op, EACCES, c.path_part);
      auto blind = r.open(builtin.string());
      ASSERT_TRUE(blind.get("a.plugin"));
      EXPECT_FALSE(blind.get("a.plugin")->enabled);
      EXPECT_TRUE(blind.get("a.plugin")->bundled);
    }
    auto again = r.open(builtin.string());
    ASSERT_TRUE(again.get("a.plugin"));
    EXPECT_FALSE(again.get("a.plugin")->enabled);
    EXPECT_EQ(again.get("a.plugin")->status, "disabled");
    EXPECT_TRUE(again.get("b.plugin")->enabled);
  }
}

TEST(PluginRegistry, SettingsAndDisplayTextsComeBackFromTheManifest) {
  Root r;
  const fs::path dir = r.work() / "dev";
  make_plugin(dir, "dev.one", "1.0.0", {},
              R"(,"i18n":{"zh-CN":{"name":"中文名"}},"contributes":{"settings":[)"
              R"({"key":"k","title":"T","type":"string"}]})");
  {
    auto m = r.open();
    ASSERT_TRUE(m.load_dev(dir));
  }
  auto m = r.open();
  ASSERT_EQ(m.entries().size(), 1u);
  ASSERT_EQ(m.entries()[0].settings.size(), 1u);
  EXPECT_EQ(m.entries()[0].settings[0].key, "k");
  m.set_locale("zh_CN");
  EXPECT_EQ(m.get("dev.one")->name, "中文名");
  EXPECT_EQ(m.entries()[0].name, "Name of dev.one");
}

TEST(PluginRegistry, ManifestForChecksTheId) {
  Root r;
  make_plugin(r.work() / "mine", "mine", "1.0.0");
  make_plugin(r.work() / "foreign", "someone.else", "1.0.0");
  auto m = r.open();
  auto entry = summary("mine", "1.0.0", "dev");
  entry.path = (r.work() / "mine").string();
  ASSERT_TRUE(m.upsert_summary(entry));
  auto own = m.manifest_for("mine");
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->id, "mine");

  entry.path = (r.work() / "foreign").string();
  ASSERT_TRUE(m.upsert_summary(entry));
  auto foreign = m.manifest_for("mine");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(*foreign);
  EXPECT_FALSE(*m.manifest_for("nobody"));
}

TEST(PluginRegistry, FailedSaveKeepsThePreviousFileAndTheEntryInMemory) {
  Root r;
  auto m = r.open();
  ASSERT_TRUE(m.upsert_summary(summary("first", "1.0.0", "installed")));
  const std::string before = test_files::read(r.registry_file());
  test_files::FileFaults faults;
  faults.fail(platform::FileOp::kSync, EIO);
  auto up = m.upsert_summary(summary("second", "1.0.0", "installed"));
  EXPECT_FALSE(up);
  EXPECT_EQ(test_files::read(r.registry_file()), before);
  EXPECT_EQ(ids(m.list()), (std::vector<std::string>{"first", "second"}));
  faults.heal();
  ASSERT_TRUE(m.save());
  EXPECT_EQ(ids(r.stored()), (std::vector<std::string>{"first", "second"}));
}

// A child process saves a large registry in a loop and is killed at a random moment; what it
// leaves must always read as a whole registry.
TEST(PluginRegistry, SaverKilledAtRandomLeavesAReadableRegistry) {
  Root r;
  std::vector<PluginSummary> entries;
  for (int i = 0; i < 400; ++i) {
    auto s = summary("plugin." + std::to_string(i), "1.0.0", "installed");
    s.description = std::string(200, 'd');
    entries.push_back(std::move(s));
  }
  write_registry(r, entries);
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < 8; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      auto m = r.open();  // loads the 400 entries and saves them once
      for (;;) {
        (void)m.save();
        if (::write(pipe_fds[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(pipe_fds[1]);
    const int saves = std::uniform_int_distribution<int>(1, 5)(rng);
    char c;
    for (int i = 0; i < saves; ++i) ASSERT_EQ(::read(pipe_fds[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(pipe_fds[0]);
    auto doc = plugins::model::read_registry_document(test_files::read(r.registry_file()));
    ASSERT_TRUE(doc) << "round " << round << ": " << doc.error().message;
    EXPECT_EQ(doc->size(), 400u);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/file_faults.h"
#include "plugin_dirs_fixture.h"
#include "plugins/registry.h"
#include "text/sha256.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using plugin_dirs::make_plugin;
using plugin_dirs::Root;
using plugin_dirs::summary;
using plugins::model::PluginSummary;
using plugins::registry::InstallOptions;

InstallOptions installed_options() { return InstallOptions{.source = "installed"}; }

// Everything below `dir` (relative path -> content), for "nothing changed" checks.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  if (!fs::exists(dir)) return {};
  return zip_fixture::tree(dir);
}

// A stored package of `folder` made with the zip tool, the files under `prefix/` when given.
fs::path package_of(const fs::path& folder, const fs::path& out, const std::string& prefix = "") {
  const fs::path staging = out.parent_path() / ("zipsrc-" + out.filename().string());
  fs::create_directories(staging);
  fs::copy(folder, prefix.empty() ? staging : staging / prefix, fs::copy_options::recursive);
  EXPECT_EQ(zip_fixture::sh("cd " + staging.string() + " && zip -q -0 -r " + out.string() + " ."),
            0);
  fs::remove_all(staging);
  return out;
}

std::string message(const auto& result) {
  return result ? std::string("ok") : result.error().message;
}

class LocalInstall : public ::testing::Test {
 protected:
  Root r;
  plugins::registry::PluginManager m = r.open();
  fs::path src(const std::string& name) const { return r.work() / "src" / name; }
  fs::path stage_dir() const { return r.plugins() / "cache/download"; }
};

TEST_F(LocalInstall, FolderInstallCopiesAndRegisters) {
  make_plugin(src("p"), "acme.tool", "1.0.0", {"notify"});
  test_files::write(src("p") / ".git/HEAD", "x");
  test_files::write(src("p") / "node_modules/x/index.js", "x");
  auto res = m.install_from_path(src("p"), installed_options());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_FALSE(res->upgraded);
  EXPECT_EQ(res->permission_diff, std::vector<std::string>{"notify"});
  const fs::path installed = r.plugins() / "installed/acme.tool";
  EXPECT_EQ(res->plugin.path, std::optional<std::string>(installed.string()));
  EXPECT_EQ(snapshot(installed),
            (std::map<std::string, std::string>{{"index.js", "// acme.tool 1.0.0\n"},
                                                {"lib", "<dir>"},
                                                {"lib/helper.js", "// helper 1.0.0\n"},
                                                {"manifest.json", test_files::read(src("p") / "manifest.json")}}));
  EXPECT_TRUE(fs::is_directory(r.plugins() / "data/acme.tool"));
  EXPECT_TRUE(fs::is_empty(stage_dir()));
  EXPECT_EQ(res->plugin.source, "installed");
  EXPECT_EQ(res->plugin.permissions, std::vector<std::string>{"notify"});
  EXPECT_EQ(res->plugin.auto_update, std::optional<bool>(false));
  EXPECT_EQ(r.stored(), m.entries());
}

TEST_F(LocalInstall, ManifestOneLevelDownFailsForFoldersButIsFoundInPackages) {
  make_plugin(src("outer/inner"), "deep.one", "1.0.0");
  EXPECT_EQ(message(m.install_from_path(src("outer"), installed_options())),
            "PLUGIN_INVALID: manifest.json missing");
  const fs::path pkg = package_of(src("outer"), r.work() / "deep.tarnplug");
  auto res = m.install_from_path(pkg, installed_options());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->plugin.id, "deep.one");
  EXPECT_TRUE(fs::is_empty(stage_dir()));
}

TEST_F(LocalInstall, PackageDigestAndSizeChecks) {
  make_plugin(src("p"), "pkg.one", "1.0.0");
  const fs::path pkg = package_of(src("p"), r.work() / "p.tarnplug");
  const std::string digest = text::sha256_hex(test_files::read(pkg));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto opts = installed_options();
  opts.expected_sha256 = std::string(64, '0');
  EXPECT_EQ(message(m.install_from_path(pkg, opts)), "PLUGIN_INTEGRITY: checksum mismatch");
  opts.expected_sha256 = digest.substr(1);
  EXPECT_EQ(message(m.install_from_path(pkg, opts)), "PLUGIN_INTEGRITY: checksum mismatch");
  EXPECT_TRUE(m.list().empty());
  opts.expected_sha256 = upper;
  EXPECT_EQ(message(m.install_from_path(pkg, opts)), "ok");

  // Measured before it is read: an oversized (sparse) file is refused unread.
  const fs::path huge = r.work() / "huge.tarnplug";
  test_files::write(huge, "");
  fs::resize_file(huge, 52'428'801);
  EXPECT_EQ(message(m.install_from_path(huge, installed_options())),
            "PLUGIN_INVALID: package exceeds 50MB limit");

  const fs::path zeros = r.work() / "zeros.tarnplug";
  test_files::write(zeros, std::string(25, '\0'));
  EXPECT_EQ(message(m.install_from_path(zeros, installed_options())),
            "PLUGIN_INVALID: manifest.json missing in package");
  EXPECT_EQ(message(m.install_from_path(r.work() / "nope", installed_options())),
            "PLUGIN_INVALID: package path missing");
  EXPECT_TRUE(fs::is_empty(stage_dir()));
}

TEST_F(LocalInstall, MissingGrantFailsAndKeepsTheEarlierCopy) {
  make_plugin(src("v1"), "net.tool", "1.0.0", {"fs.read.workspace"});
  ASSERT_TRUE(m.install_from_path(src("v1"), installed_options()));
  const auto before = snapshot(r.plugins());
  const auto entries = m.entries();

  make_plugin(src("v2"), "net.tool", "2.0.0", {"fs.read.workspace", "net.fetch"});
  auto opts = installed_options();
  opts.granted_permissions = std::vector<std::string>{"fs.read.workspace"};
  EXPECT_EQ(message(m.install_from_path(src("v2"), opts)),
            "PLUGIN_PERMISSION_DENIED: missing grant for net.fetch");
  EXPECT_EQ(snapshot(r.plugins()), before);
  EXPECT_EQ(m.entries(), entries);
}

TEST_F(LocalInstall, ReinstallAndUpgrade) {
  make_plugin(src("v1"), "up.tool", "1.0.0", {"notify"});
  auto first = m.install_from_path(src("v1"), installed_options());
  ASSERT_TRUE(first);
  ASSERT_TRUE(m.set_scope("up.tool", {.mode = activation::ActivationMode::kProjects,
                                       .projects = {"/work/a"}}));
  test_files::write(r.plugins() / "data/up.tool/state.json", "kept");

  auto again = m.install_from_path(src("v1"), installed_options());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->upgraded);
  EXPECT_TRUE(again->permission_diff.empty());
  EXPECT_EQ(again->plugin.installed_at, first->plugin.installed_at);
  EXPECT_EQ(again->plugin.scope.projects, std::vector<std::string>{"/work/a"});
  EXPECT_TRUE(fs::is_empty(r.plugins() / "cache/backup"));

  make_plugin(src("v2"), "up.tool", "1.1.0", {"notify", "clipboard.read"});
  fs::remove(src("v2") / "lib/helper.js");
  auto up = m.install_from_path(src("v2"), installed_options());
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_TRUE(up->upgraded);
  EXPECT_EQ(up->permission_diff, std::vector<std::string>{"clipboard.read"});
  EXPECT_EQ(test_files::read(r.plugins() / "cache/backup/up.tool/1.0.0/index.js"),
            "// up.tool 1.0.0\n");
  // The new copy replaced the old one whole: the file 1.1.0 dropped is gone.
  EXPECT_FALSE(fs::exists(r.plugins() / "installed/up.tool/lib/helper.js"));
  EXPECT_EQ(test_files::read(r.plugins() / "installed/up.tool/index.js"), "// up.tool 1.1.0\n");
  EXPECT_EQ(test_files::read(r.plugins() / "data/up.tool/state.json"), "kept");
  EXPECT_EQ(up->plugin.installed_at, first->plugin.installed_at);
  EXPECT_TRUE(fs::is_empty(stage_dir()));
}

TEST_F(LocalInstall, SymlinkInFolderFailsAndChangesNothing) {
  make_plugin(src("v1"), "link.tool", "1.0.0");
  ASSERT_TRUE(m.install_from_path(src("v1"), installed_options()));
  const auto before = snapshot(r.plugins());
  make_plugin(src("v2"), "link.tool", "2.0.0");
  fs::create_symlink("/etc/hostname", src("v2") / "lib/link");
  EXPECT_EQ(message(m.install_from_path(src("v2"), installed_options())),
            "PLUGIN_INVALID: symlinks are not allowed");
  EXPECT_EQ(snapshot(r.plugins()), before);
  EXPECT_EQ(m.get("link.tool")->version, "1.0.0");
}

// A copy failing midway leaves the previous copy and its entry working.
TEST_F(LocalInstall, CopyFailingMidwayKeepsThePreviousCopy) {
  make_plugin(src("v1"), "fault.tool", "1.0.0");
  ASSERT_TRUE(m.install_from_path(src("v1"), installed_options()));
  const auto installed_before = snapshot(r.plugins() / "installed");
  const auto entries = m.entries();

  make_plugin(src("v2"), "fault.tool", "2.0.0");
  {
    test_files::FileFaults faults;
    // The install's own copy of lib/helper.js into the staging folder fails.
    faults.fail(platform::FileOp::kOpen, ENOSPC, "/new-copy/lib/helper.js");
    auto res = m.install_from_path(src("v2"), installed_options());
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("No space left"), std::string::npos)
        << res.error().message;
  }
  EXPECT_EQ(snapshot(r.plugins() / "installed"), installed_before);
  EXPECT_EQ(m.entries(), entries);
  EXPECT_TRUE(fs::is_empty(stage_dir()));
  auto manifest = m.manifest_for("fault.tool");
  ASSERT_TRUE(manifest && *manifest);
  EXPECT_EQ((*manifest)->version, "1.0.0");

  // A failed swap puts the old copy back.
  {
    test_files::FileFaults faults;
    faults.fail(platform::FileOp::kRename, EXDEV, "/new-copy");
    EXPECT_FALSE(m.install_from_path(src("v2"), installed_options()));
  }
  EXPECT_EQ(snapshot(r.plugins() / "installed"), installed_before);
  EXPECT_TRUE(fs::is_empty(stage_dir()));
}

// A previous version that is not one plain name gets no backup, so nothing outside
// plugins/cache/backup/<sid> is touched.
TEST_F(LocalInstall, HostilePreviousVersionGetsNoBackup) {
  test_files::write(r.plugins() / "cache/victim/precious", "keep");
  test_files::write(r.plugins() / "precious", "keep");
  for (const std::string version : {"../../victim", "..", ".", "", "a/b", "a\\b", "c:d",
                                    "../../..", "../../../.."}) {
    make_plugin(src("old"), "hv.tool", "0.1.0");
    auto e = m.install_from_path(src("old"), installed_options());
    ASSERT_TRUE(e) << e.error().message;
    fs::remove_all(r.plugins() / "cache/backup/hv.tool");  // the backup of the last round
    PluginSummary entry = m.entries().back();
    entry.version = version;
    ASSERT_TRUE(m.upsert_summary(entry));

    make_plugin(src("new"), "hv.tool", "1.0.0");
    auto res = m.install_from_path(src("new"), installed_options());
    ASSERT_TRUE(res) << version << ": " << res.error().message;
    EXPECT_TRUE(res->upgraded);
    EXPECT_EQ(test_files::read(r.plugins() / "cache/victim/precious"), "keep") << version;
    EXPECT_EQ(test_files::read(r.plugins() / "precious"), "keep") << version;
    EXPECT_TRUE(fs::exists(r.plugins() / "registry.json")) << version;
    EXPECT_FALSE(fs::exists(r.plugins() / "cache/backup/hv.tool")) << version;
  }
  EXPECT_TRUE(fs::exists(r.root()));
}

TEST_F(LocalInstall, IdsThatNameTheParentFolderAreRefused) {
  for (const std::string id : {".", ".."}) {
    make_plugin(src("dot"), id, "1.0.0");
    EXPECT_EQ(message(m.install_from_path(src("dot"), installed_options())),
              "PLUGIN_INVALID: invalid plugin id")
        << id;
    EXPECT_EQ(message(m.load_dev(src("dot"))), "PLUGIN_INVALID: invalid plugin id") << id;
  }
  // Entries that reached the registry some other way are removed without touching folders.
  test_files::write(r.plugins() / "installed/other/index.js", "x");
  test_files::write(r.plugins() / "data/other/x", "x");
  for (const std::string id : {".", "..", ""}) {
    auto entry = summary(id, "1.0.0", "installed");
    ASSERT_TRUE(m.upsert_summary(entry));
    auto gone = m.uninstall(id);
    ASSERT_TRUE(gone) << id;
    EXPECT_TRUE(*gone) << id;
  }
  EXPECT_TRUE(fs::exists(r.plugins() / "installed/other/index.js"));
  EXPECT_TRUE(fs::exists(r.plugins() / "data/other/x"));
  EXPECT_TRUE(fs::exists(r.plugins() / "registry.json"));
}

TEST_F(LocalInstall, EmbeddedSurfacesCannotBeInstalledLoadedOrRemoved) {
  make_plugin(src("s"), "tarn.file-manager", "1.0.0");
  EXPECT_EQ(message(m.install_from_path(src("s"), installed_options())),
            "PLUGIN_INVALID: this surface is part of the application and cannot be installed as "
            "a plugin");
  EXPECT_EQ(message(m.load_dev(src("s"))),
            "PLUGIN_INVALID: this surface is part of the application and cannot be loaded as a "
            "plugin");
  EXPECT_EQ(message(m.uninstall("tarn.browser")),
            "PLUGIN_INVALID: this surface is part of the application and cannot be uninstalled");
  EXPECT_TRUE(fs::is_empty(r.plugins() / "installed"));
  EXPECT_TRUE(fs::is_empty(stage_dir()));
}

TEST_F(LocalInstall, DevLoadAndUninstall) {
  make_plugin(src("inst"), "dev.tool", "1.0.0");
  ASSERT_TRUE(m.install_from_path(src("inst"), installed_options()));
  ASSERT_TRUE(m.set_scope("dev.tool", {.mode = activation::ActivationMode::kProjects,
                                        .projects = {"/p"}}));

  make_plugin(src("dev"), "dev.tool", "1.5.0");
  auto dev = m.load_dev(src("dev"));
  ASSERT_TRUE(dev) << dev.error().message;
  ASSERT_TRUE(m.load_dev(src("dev")));
  ASSERT_EQ(m.list().size(), 1u);
  EXPECT_EQ(dev->source, "dev");
  EXPECT_EQ(dev->scope, activation::ActivationScope{});
  EXPECT_EQ(dev->path, std::optional<std::string>(src("dev").string()));
  EXPECT_TRUE(fs::exists(r.plugins() / "installed/dev.tool/index.js"));  // stays on disk

  test_files::write(r.plugins() / "data/dev.tool/x", "x");
  test_files::write(r.plugins() / "logs/dev.tool.log", "log");
  auto gone = m.uninstall("dev.tool");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_FALSE(fs::exists(r.plugins() / "data/dev.tool"));
  EXPECT_FALSE(fs::exists(r.plugins() / "logs/dev.tool.log"));
  EXPECT_TRUE(fs::exists(r.plugins() / "installed/dev.tool"));  // a dev entry's copy: untouched
  EXPECT_TRUE(fs::exists(src("dev") / "index.js"));
  EXPECT_TRUE(r.stored().empty());

  auto none = m.uninstall("never.there");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(LocalInstall, UninstallRemovesInstalledCopy) {
  make_plugin(src("p"), "rm.tool", "1.0.0");
  ASSERT_TRUE(m.install_from_path(src("p"), installed_options()));
  auto gone = m.uninstall("rm.tool");
  ASSERT_TRUE(gone && *gone);
  EXPECT_FALSE(fs::exists(r.plugins() / "installed/rm.tool"));
  EXPECT_FALSE(fs::exists(r.plugins() / "data/rm.tool"));
}

TEST(LocalInstallBuiltin, BundledPluginCannotBeUninstalledEvenWithAMarketCopy) {
  Root r;
  make_plugin(r.work() / "builtin/b", "b.tool", "1.0.0");
  auto m = r.open((r.work() / "builtin").string());
  make_plugin(r.work() / "newer", "b.tool", "2.0.0");
  auto res = m.install_from_path(r.work() / "newer",
                                 InstallOptions{.source = "marketplace", .auto_update = true});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_TRUE(res->plugin.bundled);
  EXPECT_EQ(res->plugin.auto_update, std::optional<bool>(true));
  EXPECT_EQ(message(m.uninstall("b.tool")),
            "PLUGIN_INVALID: a bundled plugin cannot be uninstalled; disable it instead");
  EXPECT_TRUE(m.get("b.tool"));
}

// ---- State changes ----

TEST_F(LocalInstall, StateChanges) {
  make_plugin(src("p"), "st.tool", "1.0.0", {"fs.read.workspace"});
  ASSERT_TRUE(m.install_from_path(src("p"), installed_options()));

  auto off = m.set_enabled("st.tool", false);
  ASSERT_TRUE(off && *off);
  EXPECT_FALSE((*off)->enabled);
  EXPECT_EQ((*off)->status, "disabled");
  EXPECT_EQ(r.stored()[0].status, "disabled");
  auto on = m.set_enabled("st.tool", true);
  EXPECT_EQ((*on)->status, "ready");

  auto scoped = m.set_scope("st.tool", {.mode = activation::ActivationMode::kProjects,
                                        .projects = {"/work/a/", "/work/A"}});
  ASSERT_TRUE(scoped && *scoped);
  EXPECT_EQ((*scoped)->scope.projects, std::vector<std::string>{"/work/a"});

  auto granted = m.grant_permissions("st.tool", {"notify", "notify", "clipboard.read"});
  EXPECT_EQ((*granted)->permissions,
            (std::vector<std::string>{"fs.read.workspace", "notify", "clipboard.read"}));
  auto revoked = m.revoke_permissions("st.tool", {"notify", "clipboard.read"});
  EXPECT_EQ((*revoked)->permissions, std::vector<std::string>{"fs.read.workspace"});

  auto au = m.set_auto_update("st.tool", true);
  EXPECT_EQ((*au)->auto_update, std::optional<bool>(true));
  EXPECT_EQ(r.stored(), m.entries());

  for (const std::string id : {"tarn.browser", "tarn.file-manager"}) {
    EXPECT_EQ(message(m.set_enabled(id, true)),
              "PLUGIN_INVALID: this surface is part of the application and cannot be disabled");
    EXPECT_EQ(message(m.set_scope(id, {})),
              "PLUGIN_INVALID: this surface is part of the application and cannot be scoped to a "
              "project");
  }

  // Unknown ids: none, and the registry file is left alone.
  const auto time_before = fs::last_write_time(r.registry_file());
  const std::string before = test_files::read(r.registry_file());
  EXPECT_FALSE(*m.set_enabled("nobody", false));
  EXPECT_FALSE(*m.set_scope("nobody", {}));
  EXPECT_FALSE(*m.set_auto_update("nobody", true));
  EXPECT_FALSE(*m.grant_permissions("nobody", {"x"}));
  EXPECT_FALSE(*m.revoke_permissions("nobody", {"x"}));
  EXPECT_EQ(test_files::read(r.registry_file()), before);
  EXPECT_EQ(fs::last_write_time(r.registry_file()), time_before);
}

TEST(PluginLocale, SetLocale) {
  Root r;
  auto m = r.open();
  m.set_locale("zh-CN");
  EXPECT_EQ(m.locale(), "zh-CN");
  m.set_locale("  AUTO ");
  EXPECT_EQ(m.locale(), "zh-CN");
  m.set_locale("   ");
  EXPECT_EQ(m.locale(), "zh-CN");
  m.set_locale(" en ");
  EXPECT_EQ(m.locale(), "en");
}

}  // namespace

// The built-in catalogue and its two sample packages.
#include <gtest/gtest.h>

#include <map>

#include "common/files.h"
#include "plugins/install/zip_extract.h"
#include "plugins/marketplace/catalog.h"
#include "plugins/marketplace/samples.h"
#include "plugins/registry.h"
#include "text/sha256.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace catalog = plugins::marketplace::catalog;

std::string fixture(const std::string& name) {
  return test_files::read(fs::path(VELT_TEST_SOURCE_DIR) / "plugins" / "fixtures" / name);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

TEST(BuiltInCatalog, MatchesTheFixtureForADataRootWithBlanks) {
  test_files::TempDir dir;
  const fs::path root = dir.path() / "data root";
  const auto built = catalog::built_in_catalog_at(root);
  const std::string text = plugins::model::write_catalog(built);
  EXPECT_EQ(replace_all(text, root.string(), "@ROOT@"), fixture("builtin_catalog.json"));
  EXPECT_EQ(catalog::built_in_catalog_at(root), built);
  // The catalogue reads back as written.
  auto read = plugins::model::read_catalog(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, built);
  for (const auto& entry : built.plugins) {
    ASSERT_EQ(entry.versions.size(), 1u);
    const auto& version = entry.versions[0];
    EXPECT_FALSE(entry.trust);
    const auto package = catalog::sample_package(entry.id, version.version);
    ASSERT_TRUE(package);
    EXPECT_EQ(version.shasum, text::sha256_hex(*package));
    EXPECT_EQ(version.size_bytes, package->size());
    EXPECT_EQ(version.url, "file://" + (catalog::packages_folder(root) /
                                        (entry.id + "-" + version.version + ".tarnplug"))
                                           .string());
  }
}

TEST(BuiltInCatalog, SamplesAreSelectedByIdAndVersion) {
  EXPECT_TRUE(catalog::sample_package("demo.hello", "0.2.0"));
  EXPECT_TRUE(catalog::sample_package("demo.workspace-notes", "0.1.0"));
  EXPECT_FALSE(catalog::sample_package("demo.hello", "0.1.0"));
  EXPECT_FALSE(catalog::sample_package("demo.workspace-notes", "0.2.0"));
  EXPECT_FALSE(catalog::sample_package("demo.other", "0.2.0"));
  EXPECT_EQ(*catalog::sample_package("demo.hello", "0.2.0"),
            *catalog::sample_package("demo.hello", "0.2.0"));
}

TEST(BuiltInCatalog, SamplePackagesPassZipToolsAndInstall) {
  const std::vector<std::tuple<std::string, std::string, plugins::marketplace::samples::Files>>
      samples = {{"demo.hello", "0.2.0", plugins::marketplace::samples::hello_files()},
                 {"demo.workspace-notes", "0.1.0",
                  plugins::marketplace::samples::workspace_notes_files()}};
  for (const auto& [id, version, files] : samples) {
    SCOPED_TRACE(id);
    test_files::TempDir dir;
    const fs::path package = dir.path() / (id + ".tarnplug");
    test_files::write(package, *catalog::sample_package(id, version));

    EXPECT_EQ(zip_fixture::sh("unzip -tqq '" + package.string() + "' >/dev/null"), 0);
    const std::string check =
        "python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "infos = z.infolist()\n"
        "assert [i.filename for i in infos] == ['manifest.json', 'main.js', 'renderer/index.html'], infos\n"
        "assert all(i.compress_type == 0 for i in infos)\n"
        "assert all(i.date_time == (1980, 0, 0, 0, 0, 0) for i in infos), [i.date_time for i in infos]\n"
        "\" '" + package.string() + "'";
    EXPECT_EQ(zip_fixture::sh(check), 0);

    const fs::path out = dir.path() / "out";
    fs::create_directories(out);
    ASSERT_TRUE(plugins::install::extract_zip_bytes(*catalog::sample_package(id, version), out));
    std::map<std::string, std::string> want;
    for (const auto& [name, bytes] : files) want[name] = bytes;
    auto tree = zip_fixture::tree(out);
    std::erase_if(tree, [](const auto& kv) { return kv.second == "<dir>"; });
    EXPECT_EQ(tree, want);

    auto manifest = plugins::registry::PluginManager::read_manifest(out);
    ASSERT_TRUE(manifest) << manifest.error().message;
    EXPECT_EQ(manifest->id, id);
    EXPECT_EQ(manifest->version, version);
  }
}

TEST(BuiltInCatalog, MakeZipWritesTheStoredLayout) {
  const std::string zip = catalog::make_zip({{"a", "x"}, {"b/c", ""}, {"d", "hello"}});
  // Local header of the first file.
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(zip.substr(4, 2), std::string("\x14\x00", 2));    // version needed 20
  EXPECT_EQ(zip.substr(6, 8), std::string(8, '\0'));          // flags, method, time, date
  // End record: three entries, and no comment.
  const std::string end = zip.substr(zip.size() - 22);
  EXPECT_EQ(end.substr(0, 4), std::string("PK\x05\x06", 4));
  EXPECT_EQ(end.substr(8, 4), std::string("\x03\x00\x03\x00", 4));
  EXPECT_EQ(end.substr(20, 2), std::string(2, '\0'));
  test_files::TempDir dir;
  test_files::write(dir.path() / "t.zip", zip);
  EXPECT_EQ(zip_fixture::sh("unzip -tqq '" + (dir.path() / "t.zip").string() + "' >/dev/null"), 0);
}

}  // namespace

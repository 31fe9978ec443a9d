#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/files.h"
#include "plugins/install/package_tree.h"
#include "plugins/install/zip_extract.h"
#include "zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using plugins::install::extract_zip_bytes;
using zip_fixture::RawEntry;
using zip_fixture::raw_zip;
using zip_fixture::sh;
using zip_fixture::tree;

std::string message(const Status& s) { return s ? std::string("ok") : s.error().message; }

// A small plug-in tree with nested folders, an empty file, an empty folder and non-ASCII names.
void make_sample(const fs::path& dir) {
  test_files::write(dir / "manifest.json", R"({"id":"demo"})");
  test_files::write(dir / "index.js", "console.log(1)\n");
  test_files::write(dir / "lib/util/deep.js", std::string(70000, 'x'));
  test_files::write(dir / "assets/empty.txt", "");
  test_files::write(dir / "assets/caf\xc3\xa9.txt", "accent");
  fs::create_directories(dir / "empty-folder");
}

class ZipPeers : public ::testing::Test {
 protected:
  test_files::TempDir tmp{"velt-zip"};
  fs::path src() const { return tmp.path() / "src"; }

  // Unpacks `archive` with `unzip` and with extract_zip_bytes; both trees must be the same.
  void expect_same_as_unzip(const fs::path& archive) {
    const fs::path ours = tmp.path() / "ours";
    const fs::path theirs = tmp.path() / "theirs";
    fs::create_directories(ours);
    ASSERT_EQ(sh("LC_ALL=C.UTF-8 unzip -qq " + archive.string() + " -d " + theirs.string()), 0);
    ASSERT_TRUE(extract_zip_bytes(test_files::read(archive), ours));
    const auto want = tree(theirs);
    EXPECT_GT(want.size(), 5u);
    EXPECT_EQ(tree(ours), want);
  }
};

TEST_F(ZipPeers, PythonStoredPackageMatchesUnzip) {
  make_sample(src());
  const fs::path archive = tmp.path() / "py.tarnplug";
  ASSERT_EQ(sh("cd " + src().string() +
               " && python3 -c \"import zipfile,os,sys\n"
               "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED)\n"
               "for d,ds,fs in sorted(os.walk('.')):\n"
               "  for x in ds: z.write(os.path.join(d,x))\n"
               "  for x in fs: z.write(os.path.join(d,x))\n"
               "z.close()\" " + archive.string()),
            0);
  expect_same_as_unzip(archive);
}

TEST_F(ZipPeers, ZipToolStoredPackageMatchesUnzip) {
  make_sample(src());
  const fs::path archive = tmp.path() / "zip.tarnplug";
  ASSERT_EQ(sh("cd " + src().string() + " && zip -q -0 -r " + archive.string() + " ."), 0);
  expect_same_as_unzip(archive);
}

TEST_F(ZipPeers, DeflatedEntryRefusedAfterEarlierEntriesWereWritten) {
  test_files::write(src() / "a.txt", "stored first\n");
  test_files::write(src() / "b.txt", std::string(4096, 'b'));  // compresses: zip deflates it
  const fs::path archive = tmp.path() / "mixed.zip";
  ASSERT_EQ(sh("cd " + src().string() + " && zip -q -0 " + archive.string() + " a.txt && zip -q " +
               archive.string() + " b.txt"),
            0);
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  EXPECT_EQ(message(extract_zip_bytes(test_files::read(archive), out)),
            "PLUGIN_INVALID: only store-compressed tarnplug supported");
  EXPECT_EQ(test_files::read(out / "a.txt"), "stored first\n");
  EXPECT_FALSE(fs::exists(out / "b.txt"));
}

TEST_F(ZipPeers, StreamedArchiveWithDataDescriptorFails) {
  test_files::write(src() / "a.txt", "streamed content\n");
  const fs::path archive = tmp.path() / "stream.zip";
  ASSERT_EQ(sh("cd " + src().string() + " && zip -q -0 - a.txt | cat > " + archive.string()), 0);
  const fs::path out = tmp.path() / "out";
  fs::create_directories(out);
  const std::string m = message(extract_zip_bytes(test_files::read(archive), out));
  EXPECT_TRUE(m == "PLUGIN_INVALID: bad zip local header" ||
              m == "PLUGIN_INVALID: zip entry truncated")
      << m;
}

TEST(ZipExtract, HostileAndOddNames) {
  struct Case {
    std::string name;
    std::string want;                // "ok" or the error
    std::string written = {};        // relative path expected on disk when ok
  };
  const std::vector<Case> cases = {
      {"a/../b.txt", "PLUGIN_INVALID: path traversal is not allowed"},
      {"../b.txt", "PLUGIN_INVALID: path traversal is not allowed"},
      {"/etc/x", "PLUGIN_INVALID: absolute paths are not allowed"},
      {"C:x", "PLUGIN_INVALID: absolute paths are not allowed"},
      {"x:y", "PLUGIN_INVALID: absolute paths are not allowed"},
      {"\\etc\\x", "PLUGIN_INVALID: absolute paths are not allowed"},
      {std::string("a\0b.txt", 7), "PLUGIN_INVALID: unsupported path component"},
      {"bad\xff.txt", "PLUGIN_INVALID: zip name not utf8"},
      {"./a//b.txt", "ok", "a/b.txt"},
      {"dir\\file.js", "ok", "dir/file.js"},
  };
  for (const Case& c : cases) {
    test_files::TempDir tmp("velt-zip");
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    const std::string package = raw_zip({{.name = c.name, .data = "payload"}});
    EXPECT_EQ(message(extract_zip_bytes(package, out)), c.want) << c.name;
    if (c.want == "ok") {
      EXPECT_EQ(test_files::read(out / c.written), "payload") << c.name;
    } else {
      EXPECT_TRUE(fs::is_empty(out)) << c.name;
      EXPECT_EQ(tree(tmp.path()).size(), 1u) << c.name;  // nothing beside `out` either
    }
  }
}

TEST(ZipExtract, EntryCountLimit) {
  for (size_t count : {size_t{2000}, size_t{2001}}) {
    test_files::TempDir tmp("velt-zip");
    std::vector<RawEntry> entries;
    for (size_t i = 0; i < count; ++i) {
      entries.push_back({.name = "f/" + std::to_string(i), .data = "x"});
    }
    const fs::path out = tmp.path() / "out";
    fs::create_directories(out);
    const Status s = extract_zip_bytes(raw_zip(entries), out);
    if (count == 2000) {
      EXPECT_TRUE(s) << message(s);
      EXPECT_TRUE(fs::exists(out / "f/1999"));
    } else {
      EXPECT_EQ(message(s), "PLUGIN_INVALID: too many files in package");
      EXPECT_TRUE(fs::exists(out / "f/1999"));  // the first 2,000 were written
      EXPECT_FALSE(fs::exists(out / "f/2000"));
    }
  }
}

TEST(ZipExtract, MalformedArchives) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string want;
  };
  std::string truncated = raw_zip({{.name = "a.txt", .data = "0123456789"}});
  truncated.resize(truncated.size() - 1);
  std::string tail = raw_zip({{.name = "a.txt", .data = "x"}});
  tail += std::string(29, '\x7f');  // fewer than 30 bytes after the last entry: ignored
  std::string central = raw_zip({{.name = "a.txt", .data = "x"}});
  zip_fixture::put32(central, 0x02014B50);
  central += std::string(40, 'z');
  const std::vector<Case> cases = {
      {"21 bytes", std::string(21, '\0'), "PLUGIN_INVALID: zip too small"},
      {"25 zero bytes", std::string(25, '\0'), "ok"},
      {"30 zero bytes", std::string(30, '\0'), "PLUGIN_INVALID: bad zip local header"},
      {"truncated data", truncated, "PLUGIN_INVALID: zip entry truncated"},
      {"short tail", tail, "ok"},
      {"central directory ends the walk", central, "ok"},
      {"declared size over the limit",
       raw_zip({{.name = "big.bin", .data = "tiny", .declared = 52'428'801}}),
       "PLUGIN_INVALID: package exceeds 50MB limit"},
      {"declared sizes summing over the limit",
       raw_zip({{.name = "a", .data = "1", .declared = 30'000'000},
                {.name = "b", .data = "2", .declared = 22'428'801}}),
       "PLUGIN_INVALID: package exceeds 50MB limit"},
      {"declared sizes at the limit",
       raw_zip({{.name = "a", .data = "1", .declared = 30'000'000},
                {.name = "b", .data = "2", .declared = 22'428'800}}),
       "ok"},
      {"method checked before the name",
       raw_zip({{.name = "../x", .data = "1", .method = 8}}),
       "PLUGIN_INVALID: only store-compressed tarnplug supported"},
  };
  for (const Case& c : cases) {
    test_files::TempDir tmp("velt-zip");
    EXPECT_EQ(message(extract_zip_bytes(c.bytes, tmp.path())), c.want) << c.label;
  }
}

TEST(ZipExtract, FolderEntriesAndReplacedFiles) {
  test_files::TempDir tmp("velt-zip");
  test_files::write(tmp.path() / "keep/a.txt", "old");
  ASSERT_TRUE(extract_zip_bytes(raw_zip({{.name = "empty/", .data = ""},
                                         {.name = "keep/a.txt", .data = "new"}}),
                                tmp.path()));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "empty"));
  EXPECT_EQ(test_files::read(tmp.path() / "keep/a.txt"), "new");
  EXPECT_EQ(fs::status(tmp.path() / "empty").permissions() & fs::perms::all, fs::perms::owner_all);
}

// ---- find_plugin_root ----

TEST(FindPluginRoot, OneLevelDownFoundTwoNot) {
  test_files::TempDir tmp("velt-root");
  const fs::path one = tmp.path() / "one";
  test_files::write(one / "my-plugin/manifest.json", "{}");
  test_files::write(one / "a-file", "");
  auto found = plugins::install::find_plugin_root(one);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, one / "my-plugin");

  const fs::path two = tmp.path() / "two";
  test_files::write(two / "outer/inner/manifest.json", "{}");
  EXPECT_EQ(plugins::install::find_plugin_root(two).error().message,
            "PLUGIN_INVALID: manifest.json missing in package");

  // A link to a folder holding a manifest does not count.
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(linked);
  fs::create_directory_symlink(one / "my-plugin", linked / "via-link");
  EXPECT_FALSE(plugins::install::find_plugin_root(linked));

  test_files::write(tmp.path() / "top/manifest.json", "{}");
  EXPECT_EQ(*plugins::install::find_plugin_root(tmp.path() / "top"), tmp.path() / "top");
}

// ---- copy_dir_filtered ----

TEST(CopyDirFiltered, SkipsRepositoryFoldersAndSpecialFiles) {
  test_files::TempDir tmp("velt-copy");
  const fs::path src = tmp.path() / "src";
  test_files::write(src / "index.js", "main");
  test_files::write(src / ".git/config", "x");
  test_files::write(src / "node_modules/dep/index.js", "x");
  test_files::write(src / "lib/node_modules", "a file of that name is skipped too");
  test_files::write(src / "lib/keep.js", "keep");
  fs::create_symlink("/etc/passwd", src / "lib/.git");  // a link named .git is skipped
  ASSERT_EQ(sh("mkfifo " + (src / "pipe").string()), 0);
  auto s = plugins::install::copy_dir_filtered(src, tmp.path() / "dst/deep");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(tree(tmp.path() / "dst/deep"),
            (std::map<std::string, std::string>{
                {"index.js", "main"}, {"lib", "<dir>"}, {"lib/keep.js", "keep"}}));
}

TEST(CopyDirFiltered, SymlinkAnywhereFails) {
  test_files::TempDir tmp("velt-copy");
  const fs::path src = tmp.path() / "src";
  test_files::write(src / "a/b/file.js", "x");
  fs::create_symlink("file.js", src / "a/b/link.js");
  EXPECT_EQ(plugins::install::copy_dir_filtered(src, tmp.path() / "dst").error().message,
            "PLUGIN_INVALID: symlinks are not allowed");
}

TEST(CopyDirFiltered, CountersCoverTheWholeWalk) {
  test_files::TempDir tmp("velt-copy");
  const fs::path src = tmp.path() / "src";
  // 2,001 files spread over two folders: the limit counts across folders.
  for (int i = 0; i < 1000; ++i) test_files::write(src / "a" / std::to_string(i), "");
  for (int i = 0; i < 1001; ++i) test_files::write(src / "b" / std::to_string(i), "");
  EXPECT_EQ(plugins::install::copy_dir_filtered(src, tmp.path() / "dst").error().message,
            "PLUGIN_INVALID: too many files in package");

  // Sizes are read, not the bytes copied: one sparse file just over the limit is refused.
  const fs::path big = tmp.path() / "big";
  test_files::write(big / "x/one", "");
  fs::resize_file(big / "x/one", 52'428'801);
  EXPECT_EQ(plugins::install::copy_dir_filtered(big, tmp.path() / "dst2").error().message,
            "PLUGIN_INVALID: package exceeds 50MB limit");
}

}  // namespace

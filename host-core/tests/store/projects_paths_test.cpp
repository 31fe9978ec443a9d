// Canonical project paths and display names: the one form every project row, memory key and
// group root uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "projects_fixture.h"

using db::repositories::canonical_project_path;
using db::repositories::normalize_project_path;
using db::repositories::project_display_name;
using projects_test::ProjectsTest;
using projects_test::real;

namespace {
namespace repo = db::repositories;

const std::optional<std::string> kNone;

struct PathCase {
  const char* input;
  std::optional<std::string> want;
};

TEST(NormalizeProjectPath, Table) {
  const PathCase cases[] = {
      {"/work/app", "/work/app"},
      {"  /work/app/  ", "/work/app"},
      {"\t/work/app\n", "/work/app"},
      {"\xC2\xA0/work/app\xE3\x80\x80", "/work/app"},  // U+00A0 and U+3000 are white space
      {"\xEF\xBB\xBF/work", "\xEF\xBB\xBF/work"},      // U+FEFF is not
      {"/work/app//", "/work/app"},
      {"/", "/"},
      {"//", "/"},
      {"///", "/"},
      {"relative/dir/", "relative/dir"},
      {"C:\\work\\app\\", "C:/work/app"},
      {"C:\\work\\app", "C:/work/app"},
      {"\\\\?\\C:\\work\\app\\", "C:/work/app"},
      {"//?/C:/work/app", "C:/work/app"},
      {"C:\\", "C:/"},
      {"C:/", "C:/"},
      {"C://", "C:/"},
      {"\\\\?\\C:\\", "C:/"},
      {"//?/C:", "//?/C:"},                              // too short for the drive form
      {"//?/UNC/server/share", "//?/UNC/server/share"},  // not a drive path: prefix kept
      {"//?/C:x", "//?/C:x"},
      {"", kNone},
      {"   ", kNone},
      {"\t\r\n\xE2\x80\xA8", kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_project_path(c.input), c.want) << "input: [" << c.input << "]";
  }
}

TEST(ProjectDisplayName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/work/app", "app"},
      {"/work/app/", "app"},
      {"/work/app/.", "app"},
      {"/work/app/..", "workspace"},
      {"/", "workspace"},
      {"", "workspace"},
      {".", "workspace"},
      {"app", "app"},
      {"C:/work/app", "app"},
      {"C:/", "C:"},
      {"/x/\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"/x/caf\xE9", "workspace"},  // last component is not UTF-8
      {"/x/caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD"},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(project_display_name(path), want) << "path: [" << path << "]";
  }
}

TEST_F(ProjectsTest, CanonicalFormsOfOneFolderAgree) {
  const std::string target = folder("real-app");
  const std::string via_link = link("app-link", target);
  // Written forms that name the same existing folder.
  const std::string same[] = {
      target,   target + "/",  target + "//", target + "/.", target + "/../real-app",
      via_link, via_link + "/"};
  for (const auto& input : same) {
    EXPECT_EQ(canonical_project_path(input), target) << "input: [" << input << "]";
  }
  // With blanks around it the text names nothing on disk, so the link is not resolved: the
  // result is only trimmed and normalised.
  EXPECT_EQ(canonical_project_path("  " + via_link + "/ "), via_link);
  EXPECT_EQ(canonical_project_path("  " + target + " "), target);
}

TEST_F(ProjectsTest, MissingFoldersAreNormalisedNotRefused) {
  const std::string missing = (tmp.path() / "gone" / "app").string();
  EXPECT_EQ(canonical_project_path(missing), missing);
  EXPECT_EQ(canonical_project_path(" " + missing + "/ "), missing);
  EXPECT_EQ(canonical_project_path("C:\\work\\app\\"), "C:/work/app");
  EXPECT_EQ(canonical_project_path("\\\\?\\C:\\work\\app\\"), "C:/work/app");
  EXPECT_EQ(canonical_project_path("//?/C:/work/app/"), "C:/work/app");
  EXPECT_EQ(canonical_project_path("D:\\"), "D:/");
  EXPECT_EQ(canonical_project_path("/"), "/");
  EXPECT_EQ(canonical_project_path(""), kNone);
  EXPECT_EQ(canonical_project_path(" \t\n"), kNone);
  // A NUL byte names nothing on disk; the text is kept rather than cut at the NUL.
  const std::string with_nul("/tmp\0x", 6);
  EXPECT_EQ(canonical_project_path(with_nul), with_nul);
}

TEST_F(ProjectsTest, RelativeInputsResolveAgainstTheWorkingFolder) {
  const std::string base = folder("cwd");
  folder("cwd/sub");
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(base);
  struct Restore {
    std::filesystem::path p;
    ~Restore() { std::filesystem::current_path(p); }
  } restore{saved};

  EXPECT_EQ(canonical_project_path("sub"), base + "/sub");
  EXPECT_EQ(canonical_project_path("./sub/"), base + "/sub");
  EXPECT_EQ(canonical_project_path("sub/../sub"), base + "/sub");
  EXPECT_EQ(canonical_project_path("."), base);
  // A relative path that names nothing stays relative, normalised.
  EXPECT_EQ(canonical_project_path("nope/inner/"), "nope/inner");
}

TEST_F(ProjectsTest, NonUtf8FolderBytesBecomeReplacementCharacters) {
  const std::string parent = folder("bytes");
  const std::string raw = parent + "/caf\xE9";
  std::filesystem::create_directory(raw);
  EXPECT_EQ(canonical_project_path(raw), parent + "/caf\xEF\xBF\xBD");
  // The display name of the raw bytes is the fallback; of the canonical text it is readable.
  EXPECT_EQ(project_display_name(raw), "workspace");
  // The row keys and names the folder by its canonical (valid UTF-8) text.
  auto id = projects_test::ok(repo::ensure_project(db, raw, false));
  auto row = projects_test::ok(repo::get_project(db, id));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->path, parent + "/caf\xEF\xBF\xBD");
  EXPECT_EQ(row->name, "caf\xEF\xBF\xBD");
}

TEST_F(ProjectsTest, AFileIsResolvedLikeAFolder) {
  const std::string dir = folder("files");
  { std::ofstream(dir + "/notes.txt") << "x"; }
  const std::string file_link = (tmp.path() / "links-file").string();
  std::filesystem::create_symlink(dir + "/notes.txt", file_link);
  EXPECT_EQ(canonical_project_path(file_link), dir + "/notes.txt");
  // "notes.txt/" does not resolve (not a directory), so it is only normalised.
  EXPECT_EQ(canonical_project_path(dir + "/notes.txt/"), dir + "/notes.txt");
}

}  // namespace

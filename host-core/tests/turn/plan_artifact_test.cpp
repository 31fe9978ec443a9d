// Plan files on real folders: names (slug, local stamp, collisions), limits, publication through
// folder descriptors (links and files in place of `.tarn`, a swap in the middle of a publication,
// failed writes), and verification of tampered, deleted, linked or misplaced files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "platform/file.h"
#include "text/sha256.h"
#include "turn/plans/artifact.h"

namespace {

namespace fs = std::filesystem;
using plans::artifact::PublishedArtifact;

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

// 2026-03-01T10:15:42Z
const std::chrono::system_clock::time_point kAt{std::chrono::seconds(1772360142)};

std::string code_of_failure(const Status& s) { return s ? "ok" : s.error().message; }
template <class T>
std::string code_of_failure(const Result<T>& r) {
  return r ? "ok" : r.error().message;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class PlanArtifact : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(ws()); }
  fs::path ws() const { return tmp_.path() / "ws"; }
  fs::path outside() const { return tmp_.path() / "outside"; }

  Result<PublishedArtifact> publish(const std::string& markdown = "# Plan\n",
                                    const std::string& title = "Ship it",
                                    const std::string& kind = "plan") {
    return plans::artifact::publish_artifact(ws(), kind, title, markdown, kAt);
  }

  ScopedTz tz_{"UTC"};
  test_files::TempDir tmp_{"velt-plan-artifact"};
};

TEST(PlanSlug, TitlesBecomeSlugs) {
  const std::string hundred(100, 'A');
  const std::string sixty_three(63, 'b');
  struct Case {
    std::string title, kind, slug;
  } cases[] = {
      {"  Add Login: Form & Tests!  ", "plan", "add-login-form-tests"},
      {"Ünïcode Plan 2", "plan", "Ünïcode-plan-2"},  // only A-Z are lowered
      {"?!.,;", "plan", "plan"},
      {"   ", "goal", "goal"},
      {"--Leading and trailing--", "plan", "leading-and-trailing"},
      {"a - - b\tc\nd", "plan", "a-b-c-d"},
      {"日本語の計画", "plan", "日本語の計画"},
      {"Ⅻ ½ ２ x²", "plan", "Ⅻ-½-２-x²"},  // letter, other and decimal numerals
      {"Fix 🐛 now", "plan", "fix-now"},
      {hundred, "plan", std::string(64, 'a')},
      // The hyphen would be the 64th character: the walk stops there and it is dropped.
      {sixty_three + " tail", "plan", sixty_three},
      {std::string(62, 'c') + " tail", "plan", std::string(62, 'c') + "-t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plans::artifact::slug_of(c.title, c.kind), c.slug) << c.title;
  }
}

TEST(PlanStamp, LocalTimeOfTheZoneInTz) {
  struct Case {
    const char* zone;
    std::string stamp;
  } cases[] = {{"UTC", "20260301-1015"},
               {"Asia/Kolkata", "20260301-1545"},
               {"America/Los_Angeles", "20260301-0215"},
               {"Pacific/Kiritimati", "20260302-0015"}};
  for (const auto& c : cases) {
    ScopedTz tz(c.zone);
    EXPECT_EQ(plans::artifact::stamp_of(kAt), c.stamp) << c.zone;
  }
}

TEST_F(PlanArtifact, PublishWritesANewFileAndNamesCollisions) {
  auto first = publish("# One\n", "Ship it");
  ASSERT_TRUE(first) << code_of_failure(first);
  EXPECT_EQ(first->artifact.relative_path, ".tarn/plan/20260301-1015-ship-it.md");
  EXPECT_EQ(first->artifact.sha256, text::sha256_hex("# One\n"));
  EXPECT_EQ(first->artifact.size_bytes, 6u);
  EXPECT_EQ(first->absolute_path, fs::canonical(ws()) / first->artifact.relative_path);
  EXPECT_EQ(test_files::read(first->absolute_path), "# One\n");
  struct stat st {};
  ASSERT_EQ(::stat(first->absolute_path.c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The same title in the same minute takes the next free name; the first file is untouched.
  auto second = publish("# Two\n", "Ship it");
  ASSERT_TRUE(second) << code_of_failure(second);
  EXPECT_EQ(second->artifact.relative_path, ".tarn/plan/20260301-1015-ship-it-2.md");
  EXPECT_EQ(test_files::read(first->absolute_path), "# One\n");

  // A goal goes to its own folder.
  auto goal = publish("# Goal\n", "", "goal");
  ASSERT_TRUE(goal) << code_of_failure(goal);
  EXPECT_EQ(goal->artifact.relative_path, ".tarn/goal/20260301-1015-goal.md");

  // remove() takes back exactly the file it wrote.
  second->remove();
  EXPECT_EQ(names_in(ws() / ".tarn" / "plan"),
            std::vector<std::string>{"20260301-1015-ship-it.md"});
}

TEST_F(PlanArtifact, WorkspaceGivenThroughALinkIsUsedAtItsRealPlace) {
  fs::create_directory_symlink(ws(), tmp_.path() / "via-link");
  auto p = plans::artifact::publish_artifact(tmp_.path() / "via-link", "plan", "t", "x", kAt);
  ASSERT_TRUE(p) << code_of_failure(p);
  EXPECT_EQ(p->absolute_path.parent_path(), fs::canonical(ws()) / ".tarn" / "plan");
  EXPECT_TRUE(fs::exists(ws() / ".tarn/plan/20260301-1015-t.md"));
}

TEST_F(PlanArtifact, SizeLimitsAndEmptyMarkdown) {
  EXPECT_EQ(code_of_failure(publish(std::string(524'288, 'x'))), "ok");
  EXPECT_EQ(code_of_failure(publish(std::string(524'289, 'x'))), "PLAN_MARKDOWN_TOO_LARGE");
  EXPECT_EQ(code_of_failure(publish("")), "PLAN_INVALID_ARGUMENT");
  EXPECT_EQ(names_in(ws() / ".tarn" / "plan").size(), 1u);
}

TEST_F(PlanArtifact, UnsafeOrMissingFoldersRefusePublication) {
  fs::create_directory(outside());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string code;
  } cases[] = {
      {"workspace missing", [&] { fs::remove(ws()); }, "PLAN_WORKSPACE_REQUIRED"},
      {"workspace is a file",
       [&] {
         fs::remove(ws());
         test_files::write(ws(), "f");
       },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn links to a folder", [&] { fs::create_directory_symlink(outside(), ws() / ".tarn"); },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn is a file", [&] { test_files::write(ws() / ".tarn", "x"); },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn is a dangling link",
       [&] { fs::create_symlink(tmp_.path() / "none", ws() / ".tarn"); },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"kind folder links to a folder",
       [&] {
         fs::create_directory(ws() / ".tarn");
         fs::create_directory_symlink(outside(), ws() / ".tarn" / "plan");
       },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
  };
  for (const auto& c : cases) {
    fs::remove_all(ws());
    fs::create_directory(ws());
    c.arrange();
    EXPECT_EQ(code_of_failure(publish()), c.code) << c.name;
    EXPECT_TRUE(names_in(outside()).empty()) << c.name << ": written through a link";
  }
}

// Swaps `.tarn` for a link to another folder at the moment the plan file is about to be created,
// after every folder on the way has been checked.
class SwapBeforeCreate : public platform::FileFaults {
 public:
  SwapBeforeCreate(fs::path ws, fs::path outside)
      : ws_(std::move(ws)), outside_(std::move(outside)) {}
  int inject(platform::FileOp op, const fs::path& path) override {
    if (op == platform::FileOp::kOpen && !swapped_ && path.extension() == ".md") {
      swapped_ = true;
      fs::rename(ws_ / ".tarn", ws_ / "moved");
      fs::create_directory_symlink(outside_, ws_ / ".tarn");
    }
    return 0;
  }
  bool swapped_ = false;

 private:
  fs::path ws_, outside_;
};

TEST_F(PlanArtifact, TarnSwappedForALinkMidPublicationWritesNothingThroughTheLink) {
  fs::create_directories(outside() / "plan");
  SwapBeforeCreate swap(ws(), outside());
  Result<PublishedArtifact> p = fail_text("not run");
  {
    platform::ScopedFileFaults faults(swap);
    p = publish("# Real\n");
  }
  ASSERT_TRUE(swap.swapped_);
  ASSERT_TRUE(p) << code_of_failure(p);
  // The file went into the folder that was checked (now renamed), never through the link.
  EXPECT_TRUE(names_in(outside() / "plan").empty());
  EXPECT_EQ(test_files::read(ws() / "moved/plan/20260301-1015-ship-it.md"), "# Real\n");
  // Verification through the link now refuses it.
  EXPECT_EQ(code_of_failure(plans::artifact::verify_artifact(ws(), "plan", p->artifact)),
            "PLAN_ARTIFACT_PATH_UNSAFE");
}

TEST_F(PlanArtifact, TakenNamesAreSkippedUntilTheLimit) {
  fs::create_directories(outside());
  fs::create_directories(ws() / ".tarn/plan");
  // A dangling link at the first name counts as taken and is never written through.
  fs::create_symlink(outside() / "target.md", ws() / ".tarn/plan/20260301-1015-ship-it.md");
  auto p = publish();
  ASSERT_TRUE(p) << code_of_failure(p);
  EXPECT_EQ(p->file_name, "20260301-1015-ship-it-2.md");
  EXPECT_FALSE(fs::exists(outside() / "target.md"));

  for (int n = 3; n <= plans::artifact::kMaxAttempts; ++n) {
    const std::string name =
        ws() / ".tarn/plan" / ("20260301-1015-ship-it-" + std::to_string(n) + ".md");
    const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_EQ(code_of_failure(publish()), "PLAN_ARTIFACT_COLLISION_LIMIT");
}

TEST_F(PlanArtifact, FailedCreateWriteOrSyncLeavesNoFile) {
  for (auto op : {platform::FileOp::kOpen, platform::FileOp::kWrite, platform::FileOp::kSync}) {
    test_files::FileFaults faults;
    faults.fail(op, op == platform::FileOp::kWrite ? ENOSPC : EIO, ".md");
    EXPECT_EQ(code_of_failure(publish()), "PLAN_ARTIFACT_WRITE_FAILED") << static_cast<int>(op);
    EXPECT_TRUE(names_in(ws() / ".tarn" / "plan").empty()) << static_cast<int>(op);
  }
}

TEST_F(PlanArtifact, VerificationChecksPlaceKindAndBytes) {
  fs::create_directory(outside());
  auto published = publish("# Plan body\n");
  ASSERT_TRUE(published) << code_of_failure(published);
  const plans::model::PlanArtifact good = published->artifact;
  const fs::path file = published->absolute_path;
  auto verify = [&](const plans::model::PlanArtifact& a, const std::string& kind = "plan") {
    return code_of_failure(plans::artifact::verify_artifact(ws(), kind, a));
  };
  EXPECT_EQ(verify(good), "ok");

  // Shapes of the recorded relative path.
  struct PathCase {
    std::string path, code;
  } paths[] = {
      {".tarn//plan/./" + published->file_name + "/", "ok"},
      {"../" + published->file_name, "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"/.tarn/plan/" + published->file_name, "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"./.tarn/plan/" + published->file_name, "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn/plan/../plan/" + published->file_name, "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn/plan/x.txt", "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn/goal/" + published->file_name, "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn/plan/sub/x.md", "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn/plan/a\\b.md", "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn/plan/\xff.md", "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn/plan/.md", "PLAN_ARTIFACT_NOT_READY"},  // a well-formed name that is not there
      {"", "PLAN_ARTIFACT_PATH_UNSAFE"},
  };
  for (const auto& c : paths) {
    auto a = good;
    a.relative_path = c.path;
    EXPECT_EQ(verify(a), c.code) << c.path;
  }
  auto wrong_size = good;
  wrong_size.size_bytes += 1;
  EXPECT_EQ(verify(wrong_size), "PLAN_ARTIFACT_HASH_MISMATCH");

  // Changes to the file itself.
  struct FileCase {
    std::string name;
    std::function<void()> change;
    std::string code;
  } files[] = {
      {"one byte, same length", [&] { test_files::write(file, "# Plan bodY\n"); },
       "PLAN_ARTIFACT_HASH_MISMATCH"},
      {"appended", [&] { test_files::write(file, "# Plan body\n\n"); },
       "PLAN_ARTIFACT_HASH_MISMATCH"},
      {"deleted", [&] { fs::remove(file); }, "PLAN_ARTIFACT_NOT_READY"},
      {"link to an identical copy",
       [&] {
         test_files::write(outside() / "copy.md", "# Plan body\n");
         fs::remove(file);
         fs::create_symlink(outside() / "copy.md", file);
       },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"a folder",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"a FIFO",
       [&] {
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
      {".tarn swapped for a link to an identical tree",
       [&] {
         fs::create_directories(outside() / "tree/plan");
         test_files::write(outside() / "tree/plan" / published->file_name, "# Plan body\n");
         fs::rename(ws() / ".tarn", ws() / "old-tarn");
         fs::create_directory_symlink(outside() / "tree", ws() / ".tarn");
       },
       "PLAN_ARTIFACT_PATH_UNSAFE"},
  };
  for (const auto& c : files) {
    fs::remove_all(ws() / ".tarn");
    fs::remove_all(ws() / "old-tarn");
    fs::create_directories(ws() / ".tarn/plan");
    test_files::write(file, "# Plan body\n");
    ASSERT_EQ(verify(good), "ok") << c.name;
    c.change();
    EXPECT_EQ(verify(good), c.code) << c.name;
  }
}

TEST_F(PlanArtifact, VerificationNeverRecreatesARemovedPlanFolder) {
  auto published = publish();
  ASSERT_TRUE(published) << code_of_failure(published);
  fs::remove_all(ws() / ".tarn" / "plan");
  EXPECT_EQ(code_of_failure(plans::artifact::verify_artifact(ws(), "plan", published->artifact)),
            "PLAN_ARTIFACT_PATH_UNSAFE");
  EXPECT_FALSE(fs::exists(ws() / ".tarn" / "plan"));
  fs::remove_all(ws() / ".tarn");
  EXPECT_EQ(code_of_failure(plans::artifact::verify_artifact(ws(), "plan", published->artifact)),
            "PLAN_ARTIFACT_PATH_UNSAFE");
  EXPECT_FALSE(fs::exists(ws() / ".tarn"));
  EXPECT_EQ(code_of_failure(plans::artifact::verify_artifact(tmp_.path() / "none", "plan",
                                                             published->artifact)),
            "PLAN_WORKSPACE_REQUIRED");
}

}  // namespace

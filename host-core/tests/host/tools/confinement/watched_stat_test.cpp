// The kept answers of stat and lstat: after any change a new look answers as a fresh stat does,
// for a path changed in place, replaced, removed, beneath a folder moved or replaced, beneath a
// link retargeted, beneath a folder made later, or a file written through another link, also
// where only what is there was asked before (a folder's times then read again); and what does
// not change is kept.
#include "tools/confinement/watched_stat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"

namespace {

namespace fs = std::filesystem;

tools::PathStat fresh(const std::string& path, bool follow) {
  tools::PathStat out;
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    out.error = errno;
    return out;
  }
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.mode = st.st_mode;
  out.nlink = st.st_nlink;
  out.size = st.st_size;
  out.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return out;
}

void append(const fs::path& file, const std::string& text) {
  test_files::write(file, test_files::read(file) + text);
}

TEST(WatchedStat, ANewLookAnswersAsAFreshStatAfterEveryChange) {
  test_files::TempDir dir("velt-watched-stat");
  const fs::path b = fs::canonical(dir.path());
  fs::create_directories(b / "repo" / ".git" / "modules" / "m");
  fs::create_directories(b / "elsewhere" / "a");
  fs::create_directories(b / "other");
  test_files::write(b / "repo" / ".git" / "config", "[core]\n");
  test_files::write(b / "repo" / ".git" / "modules" / "m" / "HEAD", "ref\n");
  test_files::write(b / "elsewhere" / "a" / "config", "[x]\n");
  fs::create_symlink(b / "elsewhere" / "a", b / "link");
  const std::vector<std::string> paths = {
      (b / "repo").string(),
      (b / "repo" / ".git").string(),
      (b / "repo" / ".git" / "config").string(),
      (b / "repo" / ".git" / "commondir").string(),
      (b / "repo" / ".git" / "modules").string(),
      (b / "repo" / ".git" / "modules" / "m" / "HEAD").string(),
      (b / "repo" / ".git" / "modules" / "n" / "HEAD").string(),
      (b / "repo" / ".husky" / "_" / "pre-commit").string(),
      (b / "link").string(),
      (b / "link" / "config").string(),
      (b / "repo" / ".git" / "config" / "under-a-file").string(),
  };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"nothing", [] {}},
      {"a file written", [&] { append(b / "repo" / ".git" / "config", "\tx = 1\n"); }},
      {"a file made", [&] { test_files::write(b / "repo" / ".git" / "commondir", "../x\n"); }},
      {"a file replaced", [&] {
         test_files::write(b / "other" / "c", "[core]\n\tfsmonitor = x\n");
         fs::rename(b / "other" / "c", b / "repo" / ".git" / "config");
       }},
      {"a folder made in a kept one", [&] { fs::create_directories(b / "repo" / ".git" / "modules" / "n"); }},
      {"a file made in a folder made later",
       [&] { test_files::write(b / "repo" / ".git" / "modules" / "n" / "HEAD", "ref\n"); }},
      {"folders made beneath an absent one", [&] {
         fs::create_directories(b / "repo" / ".husky" / "_");
         test_files::write(b / "repo" / ".husky" / "_" / "pre-commit", "#!/bin/sh\n");
       }},
      {"the git folder moved away and another put in its place", [&] {
         fs::rename(b / "repo" / ".git", b / "other" / "old-git");
         fs::create_directories(b / "repo" / ".git" / "modules" / "m");
         test_files::write(b / "repo" / ".git" / "config", "[include]\n\tpath = x\n");
       }},
      {"the old git folder changed where it went",
       [&] { append(b / "other" / "old-git" / "config", "\ty = 2\n"); }},
      {"the repository's folder replaced", [&] {
         fs::rename(b / "repo", b / "other" / "old-repo");
         fs::create_directories(b / "repo" / ".git");
         test_files::write(b / "repo" / ".git" / "config", "[core]\n");
       }},
      {"a file beneath a link changed", [&] { append(b / "elsewhere" / "a" / "config", "z\n"); }},
      {"a link retargeted", [&] {
         fs::create_directories(b / "elsewhere" / "b");
         test_files::write(b / "elsewhere" / "b" / "config", "[y]\n[y]\n");
         fs::remove(b / "link");
         fs::create_symlink(b / "elsewhere" / "b", b / "link");
       }},
      {"a file written through another link", [&] {
         fs::create_hard_link(b / "repo" / ".git" / "config", b / "other" / "hard");
         append(b / "other" / "hard", "\tw = 3\n");
       }},
      {"a mode changed", [&] {
         fs::permissions(b / "repo" / ".git" / "config", fs::perms::owner_read);
       }},
      {"a file removed", [&] { fs::remove(b / "repo" / ".git" / "config"); }},
      {"a folder removed", [&] { fs::remove_all(b / "repo" / ".git"); }},
  };
  for (const auto& [what, change] : steps) {
    SCOPED_TRACE(what);
    change();
    for (int round = 0; round < 2; ++round) {  // the first look fills, the second is kept
      const tools::StatLook look;
      for (const std::string& p : paths) {
        // What is there first (a folder's times may be stale in such an answer), then all.
        const tools::PathStat kind = look.lstat(p, tools::StatLook::Detail::kKind);
        const tools::PathStat now = fresh(p, false);
        EXPECT_EQ(kind.error, now.error) << p;
        EXPECT_EQ(kind.ino, now.ino) << p;
        EXPECT_EQ(kind.mode, now.mode) << p;
        EXPECT_EQ(look.lstat(p), fresh(p, false)) << p;
        EXPECT_EQ(look.stat(p), fresh(p, true)) << p;
      }
    }
  }
}

TEST(WatchedStat, KeepsWhatDidNotChangeAndNothingReachedThroughALink) {
  test_files::TempDir dir("velt-watched-kept");
  const fs::path b = fs::canonical(dir.path());
  fs::create_directories(b / "a" / "b");
  test_files::write(b / "a" / "b" / "f", "x\n");
  fs::create_symlink(b / "a", b / "l");
  const std::string plain = (b / "a" / "b" / "f").string();
  const std::string through_link = (b / "l" / "b" / "f").string();
  const std::string absent = (b / "a" / "no" / "such" / "file").string();
  size_t before = 0;
  {
    const tools::StatLook look;
    (void)look.lstat(plain);
    (void)look.lstat(absent);
    before = tools::kept_path_stats();
    (void)look.lstat(through_link);
    (void)look.lstat(b.string() + "/a/./b/f");
    EXPECT_EQ(tools::kept_path_stats(), before);
  }
  // An unrelated change in a watched folder leaves the other names kept.
  test_files::write(b / "a" / "unrelated", "y\n");
  const tools::StatLook look;
  EXPECT_EQ(look.lstat(plain), fresh(plain, false));
  EXPECT_EQ(look.lstat(absent).error, ENOENT);
  EXPECT_GE(tools::kept_path_stats(), 2u);
}

// Looks from several threads while the files change: once the changes stop, a new look answers
// as a fresh stat does (and the sanitizer build sees no race).
TEST(WatchedStat, LooksFromSeveralThreadsWhileFilesChange) {
  test_files::TempDir dir("velt-watched-threads");
  const fs::path b = fs::canonical(dir.path());
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    test_files::write(b / "d" / std::to_string(i) / "f", "x\n");
    paths.push_back((b / "d" / std::to_string(i) / "f").string());
    paths.push_back((b / "d" / std::to_string(i)).string());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> lookers;
  for (int t = 0; t < 3; ++t) {
    lookers.emplace_back([&] {
      while (!stop) {
        const tools::StatLook look;
        for (const std::string& p : paths) {
          (void)look.lstat(p);
          (void)look.stat(p, tools::StatLook::Detail::kKind);
        }
        (void)look.mark();
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const fs::path d = b / "d" / std::to_string(round % 8);
    if (round % 3 == 0) {
      fs::remove_all(d);
      test_files::write(d / "f", std::string(size_t(round), 'y'));
    } else {
      append(d / "f", "z");
    }
  }
  stop = true;
  for (std::thread& t : lookers) t.join();
  const tools::StatLook look;
  for (const std::string& p : paths) EXPECT_EQ(look.lstat(p), fresh(p, false)) << p;
}

}  // namespace

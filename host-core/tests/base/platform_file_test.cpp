#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "common/log_capture.h"
#include "platform/dir.h"
#include "platform/fd.h"
#include "platform/file.h"
#include "platform/home.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(PlatformFile, ReplaceFileWritesAndReplacesWithoutLeftovers) {
  test_files::TempDir dir;
  const fs::path target = dir / "meta.json";
  for (Durability d : {Durability::kAtomic, Durability::kDurable}) {
    ASSERT_TRUE(replace_file(target, "one", d));
    EXPECT_EQ(*read_file(target), "one");
    ASSERT_TRUE(replace_file(target, std::string(100000, 'x'), d));
    EXPECT_EQ(read_file(target)->size(), 100000u);
  }
  ASSERT_TRUE(replace_file(target, "", Durability::kDurable, {.permissions = 0600}));
  EXPECT_EQ(*read_file(target), "");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"meta.json"});
}

TEST(PlatformFile, ReplaceFileFailsCleanlyWhenTheFolderIsMissing) {
  test_files::TempDir dir;
  auto r = replace_file(dir / "missing/f", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  // Renaming over a folder fails after the temporary file was written: it must be removed.
  fs::create_directories(dir / "adir/inner");
  r = replace_file(dir / "adir", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "replace " + (dir / "adir").string());
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"adir"});
}

// Every step of a replacement fails through the seam with the documented text, and leaves the
// target as it was; a named temporary file stays behind only when asked to.
TEST(PlatformFile, InjectedFaultsAtEachStepOfAReplacement) {
  const std::string denied = "Permission denied (os error 13)";
  struct Case {
    FileOp op;
    std::string context;  // over the injected error; "{tmp}" and "{target}" stand for the paths
    bool temporary_made;
  } cases[] = {
      {FileOp::kOpen, "", false},
      {FileOp::kWrite, "", true},
      {FileOp::kSync, "flush {tmp}", true},
      {FileOp::kRename, "replace {target}", true},
  };
  for (const auto& c : cases) {
    for (bool keep : {false, true}) {
      SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(c.op) << " keep " << keep);
      test_files::TempDir dir;
      const fs::path target = dir / "x.json";
      const fs::path tmp = dir / "x.json.tmp";
      test_files::write(target, "old");
      test_files::FileFaults faults;
      faults.fail(c.op, EACCES);
      auto r = replace_file(target, "new", Durability::kDurable,
                            {.temporary = tmp, .keep_temporary_on_failure = keep});
      ASSERT_FALSE(r);
      if (c.context.empty()) {
        EXPECT_EQ(r.error().message, denied);
      } else {
        std::string want = c.context;
        want.replace(want.find('{'), want.find('}') - want.find('{') + 1,
                     c.op == FileOp::kSync ? tmp.string() : target.string());
        EXPECT_EQ(r.error().message, want);
        EXPECT_EQ(r.error().causes, std::vector<std::string>{denied});
      }
      EXPECT_EQ(test_files::read(target), "old");
      EXPECT_EQ(fs::exists(tmp), keep && c.temporary_made);
    }
  }
}

// The two-step form: the target is untouched until commit; a replacement that ends without a
// commit (or whose commit fails) takes its temporary file with it, unless asked to keep it.
TEST(PlatformFile, ReplacementInTwoSteps) {
  test_files::TempDir dir;
  const fs::path target = dir / "x.json";
  test_files::write(target, "old");
  {
    auto r = Replacement::prepare(target, "new", Durability::kDurable);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(test_files::read(target), "old");
    EXPECT_EQ(test_files::read(r->temporary()), "new");
    // A moved replacement is the one that commits; the moved-from one removes nothing.
    Replacement moved = std::move(*r);
    ASSERT_TRUE(moved.commit());
    EXPECT_EQ(test_files::read(target), "new");
    EXPECT_FALSE(moved.commit());
  }
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"x.json"});

  for (bool keep : {false, true}) {
    const fs::path tmp = dir / "x.json.tmp";
    {
      auto r = Replacement::prepare(target, "dropped", Durability::kAtomic,
                                    {.temporary = tmp, .keep_temporary_on_failure = keep});
      ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(test_files::read(target), "new");
    EXPECT_EQ(fs::exists(tmp), keep);
    fs::remove(tmp);
  }

  // A commit that fails removes the file it would have renamed.
  fs::create_directories(dir / "adir/inner");
  auto r = Replacement::prepare(dir / "adir", "x", Durability::kAtomic);
  ASSERT_TRUE(r);
  auto c = r->commit();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "replace " + (dir / "adir").string());
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"adir", "x.json"}));
}

// Fails every write after the first `good` ones (a disk that fills up part-way through a file).
class FailLaterWrites : public FileFaults {
 public:
  explicit FailLaterWrites(int good) : good_(good), scope_(*this) {}
  int inject(FileOp op, const fs::path&) override {
    if (op != FileOp::kWrite) return 0;
    return ++writes_ > good_ ? ENOSPC : 0;
  }
  int writes() const { return writes_; }

 private:
  const int good_;
  std::atomic<int> writes_{0};
  ScopedFileFaults scope_;
};

// A content saved from pieces is their concatenation, whatever their sizes and wherever they
// meet the write-back pieces of a large content; an existing file keeps its permission bits.
TEST(PlatformFile, SaveFileAtWritesPiecesInOrder) {
  constexpr size_t P = kWritebackPiece;
  auto filled = [](size_t n, char first) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one small piece", {10}},
      {"empty", {}},
      {"empty pieces among others", {0, 5, 0, 7, 0}},
      {"just below the write-back size", {2 * P - 1}},
      {"exactly two write-back pieces", {2 * P}},
      {"one piece with a short tail", {3 * P + 17}},
      {"pieces meeting inside write-back pieces", {P - 3, 1, 5, P + 2, 3, P}},
      {"many small rows between large stretches", {3 * P / 2, 1, 9, 1, 9, 1, 9, 1, 2 * P + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::TempDir dir;
    test_files::write(dir / "f.txt", "old content");
    ASSERT_EQ(::chmod((dir / "f.txt").c_str(), 0640), 0);
    std::vector<std::string> parts;
    std::string want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      parts.push_back(filled(c.sizes[i], static_cast<char>('a' + i % 3)));
      want += parts.back();
    }
    const std::vector<std::string_view> pieces(parts.begin(), parts.end());
    auto folder = open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(save_file_at(folder->get(), dir.path(), "f.txt", pieces));
    EXPECT_TRUE(test_files::read(dir / "f.txt") == want);
    EXPECT_EQ(mode_of(dir / "f.txt"), 0640u);
    EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"f.txt"});
  }
}

// A disk that fills up part-way through a large save leaves the old content whole and no
// temporary file behind.
TEST(PlatformFile, SaveFileAtFailingPartWayKeepsTheOldContent) {
  test_files::TempDir dir;
  test_files::write(dir / "f.txt", "old content");
  const std::string big(3 * kWritebackPiece + 5, 'x');
  const std::string_view pieces[] = {std::string_view(big).substr(0, kWritebackPiece + 1), "\n",
                                     std::string_view(big).substr(kWritebackPiece + 1)};
  auto folder = open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  FailLaterWrites faults(2);
  auto r = save_file_at(folder->get(), dir.path(), "f.txt", pieces);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_os_error(r.error(), ENOSPC));
  EXPECT_GT(faults.writes(), 2);
  EXPECT_EQ(test_files::read(dir / "f.txt"), "old content");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"f.txt"});
}

TEST(PlatformFile, WritableFileBuffersAndKnowsItsCreateModes) {
  test_files::TempDir dir;
  const fs::path p = dir / "f";
  {
    auto f = WritableFile::open(p, {.buffer = 8});
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->append("abc"));
    EXPECT_EQ(fs::file_size(p), 0u);   // still buffered
    ASSERT_TRUE(f->append("defghi"));  // does not fit: the buffer goes out first
    EXPECT_EQ(test_files::read(p), "abc");
    ASSERT_TRUE(f->close());
    EXPECT_EQ(test_files::read(p), "abcdefghi");
  }
  {
    auto f = WritableFile::open(p, {.create = WritableFile::Create::kAppend});
    ASSERT_TRUE(f && f->append("+") && f->sync() && f->close());
    EXPECT_EQ(test_files::read(p), "abcdefghi+");
  }
  {
    auto f = WritableFile::open(p, {});
    ASSERT_TRUE(f && f->append("t") && f->close());
    EXPECT_EQ(test_files::read(p), "t");
  }
  auto exclusive = WritableFile::open(p, {.create = WritableFile::Create::kExclusive});
  ASSERT_FALSE(exclusive);
  EXPECT_EQ(exclusive.error().message, "File exists (os error 17)");
  fs::create_symlink(p, dir / "link");
  auto followed = WritableFile::open(dir / "link", {.no_follow = true});
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error().message, "Too many levels of symbolic links (os error 40)");
  // Dropping a file writes nothing more.
  {
    auto f = WritableFile::open(dir / "dropped", {.buffer = 64});
    ASSERT_TRUE(f && f->append("lost"));
  }
  EXPECT_EQ(test_files::read(dir / "dropped"), "");
}

std::string utc_stamp(std::time_t t) {
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return stamp;
}

TEST(PlatformFile, SetAsideKeepsTheFileUnderANewNameAndNeverReplacesOne) {
  test_files::TempDir dir;
  const fs::path file = dir / "state.json";
  test_files::write(file, "{\"values\": {\"cut");
  auto first = set_aside(file, "unreadable");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(std::regex_match(first->filename().string(),
                               std::regex(R"(state\.json\.unreadable-\d{8}T\d{6}Z)")))
      << *first;
  EXPECT_EQ(test_files::read(*first), "{\"values\": {\"cut");

  // Names already taken (those of this second and the next thirty, so that a slow run still
  // meets one) are passed over, never replaced.
  test_files::write(file, "second");
  const std::time_t now = std::time(nullptr);
  std::vector<fs::path> taken;
  for (std::time_t t = now; t <= now + 30; ++t) {
    const fs::path name = dir / ("state.json.unreadable-" + utc_stamp(t));
    if (!fs::exists(name)) test_files::write(name, "taken");
    taken.push_back(name);
  }
  auto second = set_aside(file, "unreadable");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(test_files::read(*second), "second");
  EXPECT_TRUE(second->filename().string().ends_with("Z-2")) << *second;
  for (const auto& name : taken) EXPECT_NE(test_files::read(name), "second") << name;

  // A failed move leaves the file where it was and says what it tried.
  test_files::write(file, "third");
  {
    test_files::FileFaults faults;
    faults.fail(FileOp::kRename, EIO, "state.json");
    auto failed = set_aside(file, "unreadable");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "set aside " + file.string() + ": " + os_error_text(EIO));
  }
  EXPECT_EQ(test_files::read(file), "third");
  auto missing = set_aside(dir / "missing.json", "unreadable");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno, ENOENT) << missing.error().message;
}

// An append either adds all of its bytes or leaves the file at its earlier length, whatever byte
// the device fills up at and whatever step fails.
TEST(PlatformFile, AnAppendIsWholeOrTakenBack) {
  test_files::TempDir dir;
  const fs::path p = dir / "log";
  const std::string before = "first line\n";
  const std::string added = "0123456789abcdef\n";
  struct Case {
    std::string name;
    std::function<void(test_files::FileFaults&)> arm;
    bool buffered = false;  // written through an output buffer, out at the sync
    std::string kept;       // the file afterwards
    int error;              // errno reported, 0: success
  };
  std::vector<Case> cases;
  for (size_t room = 0; room <= added.size(); ++room) {
    const bool fits = room == added.size();
    cases.push_back({"room for " + std::to_string(room) + " bytes",
                     [room](test_files::FileFaults& f) { f.fill_device_after(room); }, false,
                     fits ? before + added : before, fits ? 0 : ENOSPC});
  }
  cases.push_back({"room for 5 bytes, buffered",
                   [](test_files::FileFaults& f) { f.fill_device_after(5); }, true, before,
                   ENOSPC});
  cases.push_back({"write refused before it starts",
                   [](test_files::FileFaults& f) { f.fail(FileOp::kWrite, EIO); }, false, before,
                   EIO});
  cases.push_back({"sync fails",
                   [](test_files::FileFaults& f) { f.fail(FileOp::kSync, EIO); }, false, before,
                   EIO});
  cases.push_back({"sync fails, buffered",
                   [](test_files::FileFaults& f) { f.fail(FileOp::kSync, ENOSPC); }, true, before,
                   ENOSPC});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::write(p, before);
    test_files::FileFaults faults;
    c.arm(faults);
    auto f = WritableFile::open(
        p, {.create = WritableFile::Create::kAppend, .buffer = c.buffered ? size_t{64} : 0});
    ASSERT_TRUE(f);
    Status s = f->append(added);
    if (s) s = f->sync();
    if (c.error == 0) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().os_errno, c.error);
    }
    EXPECT_EQ(test_files::read(p), c.kept);
    if (c.error != 0) {
      // The file goes on from where it was left.
      faults.heal();
      ASSERT_TRUE(f->append("next\n") && f->sync());
      EXPECT_EQ(test_files::read(p), before + "next\n");
    }
  }
}

// A cut that itself fails is logged; the file keeps what the device took, and later appends
// still go to its end.
TEST(PlatformFile, AnAppendThatCannotBeTakenBackIsLogged) {
  test_files::TempDir dir;
  const fs::path p = dir / "log";
  test_files::write(p, "a\n");
  test_log::LogCapture log;
  test_files::FileFaults faults;
  auto f = WritableFile::open(p, {.create = WritableFile::Create::kAppend});
  ASSERT_TRUE(f);
  faults.fill_device_after(3);
  faults.fail(FileOp::kTruncate, EROFS);
  auto s = f->append("bcdef\n");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().os_errno, ENOSPC);
  EXPECT_EQ(test_files::read(p), "a\nbcd");
  EXPECT_NE(log.text().find("append not taken back path=" + p.string()), std::string::npos)
      << log.text();
  faults.heal();
  ASSERT_TRUE(f->append("\ng\n") && f->sync());
  EXPECT_EQ(test_files::read(p), "a\nbcd\ng\n");
  // Taking back a line whose later step failed, by path.
  ASSERT_TRUE(truncate_file(p, 2));
  EXPECT_EQ(test_files::read(p), "a\n");
  EXPECT_EQ(faults.count(FileOp::kTruncate), 2);
}

TEST(PlatformFile, CopyFileKeepsContentAndModeAndSyncsWhenDurable) {
  test_files::TempDir dir;
  test_files::write(dir / "from", std::string(200000, 'z'));
  ::chmod((dir / "from").c_str(), 0640);
  test_files::FileFaults count;
  ASSERT_TRUE(copy_file(dir / "from", dir / "to", Durability::kAtomic));
  EXPECT_EQ(count.count(FileOp::kSync), 0);
  ASSERT_TRUE(copy_file(dir / "from", dir / "to", Durability::kDurable));
  EXPECT_EQ(count.count(FileOp::kSync), 1);
  EXPECT_EQ(test_files::read(dir / "to"), std::string(200000, 'z'));
  EXPECT_EQ(mode_of(dir / "to"), 0640u);
  EXPECT_EQ(copy_file(dir / "none", dir / "to2", Durability::kAtomic).error().message,
            "No such file or directory (os error 2)");
}

TEST(PlatformFile, RemoveFileRemovesLinksNotTargetsAndIgnoresMissingFiles) {
  test_files::TempDir dir;
  test_files::write(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(remove_file(dir / "link"));
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"target"}));
  ASSERT_TRUE(remove_file(dir / "missing"));
  {
    test_files::FileFaults faults;
    faults.fail(FileOp::kRemove, EIO);
    EXPECT_EQ(remove_file(dir / "target").error().message, "Input/output error (os error 5)");
    EXPECT_EQ(faults.count(FileOp::kRemove), 1);
  }
  EXPECT_EQ(test_files::read(dir / "target"), "kept");
  ASSERT_TRUE(remove_file(dir / "target"));
  EXPECT_TRUE(entries_of(dir.path()).empty());
}

TEST(PlatformFile, ReadingWholeFilesAndPieces) {
  test_files::TempDir dir;
  test_files::write(dir / "f", "0123456789");
  EXPECT_EQ(*read_file(dir / "f"), "0123456789");
  EXPECT_EQ(read_file_if_exists(dir / "f")->value_or("<none>"), "0123456789");
  EXPECT_FALSE(read_file_if_exists(dir / "missing")->has_value());
  EXPECT_EQ(read_file(dir / "missing").error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(read_file_if_exists(dir.path()).error().message, "Is a directory (os error 21)");

  auto fd = open_fd(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  char buf[8];
  EXPECT_EQ(*read_at(fd->get(), buf, 4, 3), 4u);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(*read_at(fd->get(), buf, 8, 7), 3u);  // short only at the end of the file
  EXPECT_EQ(*read_at(fd->get(), buf, 8, 10), 0u);
  auto missing = open_if_exists(dir / "missing", O_RDONLY);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_EQ(open_if_exists(dir / "f/x", O_RDONLY).error().message, "Not a directory (os error 20)");
}

TEST(PlatformFile, WholeFileReadsAskTheFaultSeam) {
  test_files::TempDir dir;
  test_files::write(dir / "f", "content");
  test_files::write(dir / "other", "x");
  for (int e : {EACCES, EIO, EMFILE}) {
    SCOPED_TRACE(e);
    test_files::FileFaults faults;
    faults.fail(FileOp::kRead, e, (dir / "f").string());
    EXPECT_EQ(read_file(dir / "f").error().message, os_error_text(e));
    auto r = read_file_if_exists(dir / "f");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_os_error(r.error(), e));
    EXPECT_EQ(faults.count(FileOp::kRead), 2);
    EXPECT_EQ(*read_file(dir / "other"), "x") << "only the named path";
  }
  test_files::FileFaults gone;
  gone.fail(FileOp::kRead, ENOENT);
  EXPECT_FALSE(read_file_if_exists(dir / "f")->has_value());
}

// A folder that takes no new entry (read-only for its user) holding a writable file: the save
// cannot make its temporary file there, so it writes the file in place. Root ignores permission
// bits, so the fault seam plays the folder everywhere; the bits themselves are tried too when
// the test does not run as root.
TEST(PlatformFile, SaveFileWritesInPlaceWhereTheFolderTakesNoNewEntry) {
  struct Case {
    std::string name;
    std::function<std::function<void()>(const fs::path& folder)> lock;  // returns the unlock
  };
  std::vector<Case> cases = {
      {"fault seam", [](const fs::path& folder) -> std::function<void()> {
         auto faults = std::make_shared<test_files::ReadOnlyFolder>(folder);
         return [faults]() mutable { faults.reset(); };
       }}};
  if (::geteuid() != 0) {
    cases.push_back({"permission bits", [](const fs::path& folder) -> std::function<void()> {
                       EXPECT_EQ(::chmod(folder.c_str(), 0555), 0);
                       return [folder] { ::chmod(folder.c_str(), 0755); };
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_files::TempDir dir;
    const fs::path locked = dir / "locked";
    test_files::write(locked / "state.json", "old");
    ASSERT_EQ(::chmod((locked / "state.json").c_str(), 0640), 0);
    // A link elsewhere to the file: the save follows it to the folder where the file lives.
    fs::create_symlink(locked / "state.json", dir / "link.json");
    auto unlock = c.lock(locked);
    const Status saved = save_file(locked / "state.json", "new content");
    const Status through_link = save_file(dir / "link.json", "newer");
    const Status fresh = save_file(locked / "new.json", "x");
    unlock();
    ASSERT_TRUE(saved) << saved.error().message;
    ASSERT_TRUE(through_link) << through_link.error().message;
    EXPECT_EQ(test_files::read(locked / "state.json"), "newer");
    EXPECT_EQ(mode_of(locked / "state.json"), 0640u);
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    // A new file needs a new entry: refused with the cause, naming the file.
    ASSERT_FALSE(fresh);
    EXPECT_EQ(shown_text(fresh.error()),
              "save " + (locked / "new.json").string() + ": " + os_error_text(EACCES));
    EXPECT_EQ(fresh.error().os_errno, EACCES);
    EXPECT_EQ(entries_of(locked), std::set<std::string>{"state.json"});
  }
}

TEST(PlatformFile, SaveFileOnAFullDeviceNeverFallsBackToWritingInPlace) {
  test_files::TempDir dir;
  test_files::write(dir / "state.json", "old");
  test_files::FileFaults faults;
  for (int e : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(e);
    faults.fail(FileOp::kOpen, e, ".tmp");
    const Status r = save_file(dir / "state.json", "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(shown_text(r.error()), "save " + (dir / "state.json").string() + ": " + os_error_text(e));
    EXPECT_EQ(test_files::read(dir / "state.json"), "old");
  }
  // A failed rename leaves the old content and no temporary file.
  faults.fail(FileOp::kRename, EIO, ".tmp");
  ASSERT_FALSE(save_file(dir / "state.json", "new"));
  EXPECT_EQ(test_files::read(dir / "state.json"), "old");
  EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"state.json"});
}

TEST(PlatformFile, DescriptorsAreCloseOnExec) {
  test_files::TempDir dir;
  auto fd = open_fd(dir / "f", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_TRUE(write_all(fd->get(), "data"));
  EXPECT_TRUE(fd->close());
  EXPECT_FALSE(fd->valid());
  EXPECT_TRUE(sync_dir(dir.path()));
  auto p = make_pipe();
  ASSERT_TRUE(p);
  EXPECT_TRUE(::fcntl(p->read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(p->write.get(), F_GETFD) & FD_CLOEXEC);
  auto missing = open_fd(dir / "nope", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(PlatformFile, ReadHelpersStopAtEndOfInput) {
  auto p = make_pipe();
  ASSERT_TRUE(write_all(p->write.get(), "abcdef"));
  p->write.reset();
  char buf[16];
  auto n = read_full(p->read.get(), buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  n = read_full(p->read.get(), buf, sizeof buf);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(*read_some(p->read.get(), buf, sizeof buf), 0u);
}

// The system takes paths as C strings, which end at the first NUL: "a\0b" would be "a". Every
// function of the file layer refuses such a path or name before anything else (the fault seam
// included), and the file "a" is never read, replaced, moved or removed.
TEST(PlatformFile, APathHoldingANulByteNeverReachesTheSystem) {
  using namespace std::string_literals;
  test_files::TempDir dir;
  ASSERT_TRUE(replace_file(dir / "a", "precious"));
  fs::create_directories(dir / "d");
  ASSERT_TRUE(replace_file(dir / "d/f", "inner"));
  const fs::path nul = dir / "a\0b"s;
  const fs::path nul_dir = dir / "d\0x"s;
  const std::string nul_name = "a\0b"s;
  auto folder = open_fd(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  const int dfd = folder->get();
  test_files::FileFaults faults;

  auto refused = [](const Error& e) { return is_nul_path_error(e); };
  EXPECT_TRUE(refused(read_file(nul).error()));
  EXPECT_TRUE(refused(read_file_if_exists(nul).error()));
  EXPECT_TRUE(refused(open_fd(nul, O_RDONLY).error()));
  EXPECT_TRUE(refused(open_if_exists(nul, O_RDONLY).error()));
  EXPECT_TRUE(refused(WritableFile::open(nul, {}).error()));
  EXPECT_TRUE(refused(WritableFile::open_at(dfd, dir.path(), nul_name, {}).error()));
  EXPECT_TRUE(refused(replace_file(nul, "x").error()));
  EXPECT_TRUE(refused(Replacement::prepare(nul, "x", Durability::kDurable).error()));
  EXPECT_TRUE(refused(save_file(nul, "x").error()));
  EXPECT_TRUE(refused(save_file_at(dfd, dir.path(), nul_name, "x").error()));
  EXPECT_TRUE(refused(copy_file(dir / "a", nul, Durability::kAtomic).error()));
  EXPECT_TRUE(refused(copy_file(nul, dir / "c", Durability::kAtomic).error()));
  EXPECT_TRUE(refused(rename_file(nul, dir / "c").error()));
  EXPECT_TRUE(refused(rename_file(dir / "d/f", nul).error()));
  EXPECT_TRUE(refused(remove_file(nul).error()));
  EXPECT_TRUE(refused(remove_file_at(dfd, dir.path(), nul_name).error()));
  EXPECT_TRUE(refused(sync_dir(nul_dir).error()));
  EXPECT_TRUE(refused(remove_tree(nul_dir).error()));
  auto listed = list_dir(nul_dir);
  ASSERT_FALSE(listed);
  EXPECT_FALSE(listed.error().missing);
  EXPECT_EQ(listed.error().error.message, "read " + nul_dir.string() + ": path holds a NUL byte");
  EXPECT_EQ(make_private_dirs(nul_dir / "y").error().message,
            "create folder " + (nul_dir / "y").string() + ": path holds a NUL byte");
  EXPECT_EQ(read_file(nul).error().message, "path holds a NUL byte");

  for (FileOp op : {FileOp::kOpen, FileOp::kWrite, FileOp::kSync, FileOp::kRename,
                    FileOp::kListDir, FileOp::kRemove}) {
    EXPECT_EQ(faults.count(op), 0) << static_cast<int>(op);
  }
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"a", "d"}));
  EXPECT_EQ(*read_file(dir / "a"), "precious");
  EXPECT_EQ(*read_file(dir / "d/f"), "inner");
  EXPECT_TRUE(check_path(dir / "a"));
}

TEST(PlatformHome, HomeFromEnvironmentOrPasswordDatabase) {
  // Puts HOME back however the test ends.
  struct RestoreHome {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ~RestoreHome() {
      if (old) {
        ::setenv("HOME", saved.c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
    }
  } restore;
  ::setenv("HOME", "/tmp/velt-home", 1);
  EXPECT_EQ(*home_dir(), fs::path("/tmp/velt-home"));
  // Not absolute, or not set: the password database's entry of the user.
  for (const char* home : {"relative/home", static_cast<const char*>(nullptr)}) {
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    auto h = home_dir();
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_TRUE(h->is_absolute()) << h->string();
  }
}

}  // namespace
}  // namespace platform

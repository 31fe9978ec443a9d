#include "turn/review.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "file_tools/fixture.h"
#include "platform/owed_forces.h"
#include "text/sha256.h"
#include "text/uuid.h"

namespace review_test {

namespace {

namespace fs = std::filesystem;
using file_tools_test::Workspace;
using nlohmann::json;

// A workspace with its file tools, a data root, and the review steps the tool pipeline runs
// around a Write or Edit call.
class Review : public ::testing::Test {
 protected:
  const fs::path& data() const { return data_.path(); }

  // Runs the tool between prepare and finalize/discard as the pipeline does; the review change
  // as JSON, or null when the call was not reviewed or failed.
  json run(const std::string& tool, const json& args, const std::string& session = "s1") {
    auto pending = review::prepare_change(data(), session, "call-" + std::to_string(++calls_),
                                          w_.root(), w_.scratch(), tool, args);
    EXPECT_TRUE(pending) << pending.error().message;
    auto result = tool == "Write" ? w_.write(args) : w_.edit(args);
    if (!pending || !*pending) return nullptr;
    last_ = **pending;
    if (!result) {
      review::discard_change(**pending);
      return nullptr;
    }
    auto change = review::finalize_change(**pending);
    EXPECT_TRUE(change) << change.error().message;
    return change ? change->to_json() : json();
  }

  json write(const std::string& path, const std::string& content) {
    return run("Write", {{"path", path}, {"content", content}});
  }

  // A reviewed Write whose new bytes are put in place exactly as given.
  json change_to(const std::string& path, const std::string& bytes) {
    auto pending = review::prepare_change(data(), "s1", "call-" + std::to_string(++calls_),
                                          w_.root(), w_.scratch(), "Write",
                                          {{"path", path}, {"content", ""}});
    EXPECT_TRUE(pending && *pending);
    if (!pending || !*pending) return nullptr;
    w_.put(path, bytes);
    auto change = review::finalize_change(**pending);
    EXPECT_TRUE(change) << change.error().message;
    return change ? change->to_json() : json();
  }

  std::string rollback(const json& change, const std::string& session = "s1") {
    auto r = review::rollback_change(data(), session, change["snapshotId"].get<std::string>(),
                                     w_.root());
    if (!r) return "error: " + r.error().message;
    EXPECT_EQ(r->message_id, change["messageId"]);
    EXPECT_EQ(r->path, change["path"]);
    return r->status;
  }

  fs::path snapshot(const json& change, const std::string& session = "s1") {
    return data() / "review-changes" / session / change["snapshotId"].get<std::string>();
  }

  Workspace w_;
  test_files::TempDir data_{"velt-review-data"};
  review::PendingChange last_;
  int calls_ = 0;
};

TEST_F(Review, NewFileIsAddedAndRollingBackRemovesIt) {
  json c = write("dir/new.txt", "one\ntwo\n");
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["status"], "added");
  EXPECT_EQ(c["operation"], "write");
  EXPECT_EQ(c["state"], "active");
  EXPECT_EQ(c["path"], "dir/new.txt");
  EXPECT_EQ(c["reversible"], true);
  EXPECT_EQ(c["additions"], 2);
  EXPECT_EQ(c["deletions"], 0);
  EXPECT_FALSE(c.contains("binary"));
  EXPECT_FALSE(c.contains("truncated"));
  EXPECT_EQ(c["hunks"], json::parse(R"([{"header":"@@ -1,0 +1,2 @@","lines":[
      {"type":"add","text":"one"},{"type":"add","text":"two"}]}])"));
  EXPECT_TRUE(text::is_uuid_v4_text(c["snapshotId"].get<std::string>()));
  EXPECT_FALSE(fs::exists(snapshot(c) / "before"));

  EXPECT_EQ(rollback(c), "rolledBack");
  EXPECT_FALSE(fs::exists(w_ / "dir/new.txt"));
  EXPECT_EQ(rollback(c), "alreadyRolledBack");
  auto meta = review::parse_meta(test_files::read(snapshot(c) / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, "rolledBack");
}

TEST_F(Review, ModifiedFileIsRestoredAndMetaIsWrittenInItsOwnForm) {
  w_.put("a.txt", "keep\nold\n");
  ::chmod((w_ / "a.txt").c_str(), 0640);
  ASSERT_TRUE(w_.read({{"path", "a.txt"}}));
  json c = run("Edit", {{"path", "a.txt"}, {"old_string", "old"}, {"new_string", "new"}});
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["status"], "modified");
  EXPECT_EQ(c["operation"], "edit");
  EXPECT_EQ(c["additions"], 1);
  EXPECT_EQ(c["deletions"], 1);
  const std::string before_hash = text::sha256_hex("keep\nold\n");
  const std::string after_hash = text::sha256_hex("keep\nnew\n");
  EXPECT_EQ(test_files::read(snapshot(c) / "before"), "keep\nold\n");
  EXPECT_EQ(test_files::read(snapshot(c) / "meta.json"),
            "{\n  \"version\": 1,\n  \"sessionId\": \"s1\",\n  \"messageId\": \"call-1\",\n"
            "  \"path\": \"a.txt\",\n  \"operation\": \"edit\",\n  \"beforeExists\": true,\n"
            "  \"beforeHash\": \"" + before_hash + "\",\n  \"afterExists\": true,\n"
            "  \"afterHash\": \"" + after_hash + "\",\n  \"reversible\": true,\n"
            "  \"state\": \"active\",\n  \"root\": \"" + w_.root().string() + "\"\n}");
  EXPECT_FALSE(fs::exists(snapshot(c) / "meta.json.tmp"));

  EXPECT_EQ(rollback(c), "rolledBack");
  EXPECT_EQ(w_.get("a.txt"), "keep\nold\n");
  struct stat st {};
  ASSERT_EQ(::stat((w_ / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Review, DiffShapes) {
  std::string six, seven, six_after, seven_after;
  for (int i = 1; i <= 10; ++i) six += std::to_string(i) + "\n";
  six_after = six;
  six_after.replace(0, 1, "x");              // line 1
  six_after.replace(six_after.find("8"), 1, "y");  // line 8: six kept lines between
  for (int i = 1; i <= 12; ++i) seven += std::to_string(i) + "\n";
  seven_after = seven;
  seven_after.replace(0, 1, "x");
  seven_after.replace(seven_after.find("9"), 1, "y");  // seven kept lines between
  struct Case {
    std::string name, before, after;
    size_t hunks;
    int additions, deletions;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"crlf only", "a\r\nb\r\n", "a\nb\n", 0, 0, 0, false},
      {"final newline only", "a\nb", "a\nb\n", 0, 0, 0, false},
      {"NUL byte", "a\n", std::string("a\0b\n", 4), 0, 0, 0, true},
      {"invalid UTF-8", "a\n", "a\xff\n", 0, 0, 0, true},
      {"six kept lines between", six, six_after, 1, 2, 2, false},
      {"seven kept lines between", seven, seven_after, 2, 2, 2, false},
  };
  for (const Case& k : cases) {
    w_.put("f.txt", k.before);
    json c = change_to("f.txt", k.after);
    ASSERT_TRUE(c.is_object()) << k.name;
    EXPECT_EQ(c["hunks"].size(), k.hunks) << k.name;
    EXPECT_EQ(c["additions"], k.additions) << k.name;
    EXPECT_EQ(c["deletions"], k.deletions) << k.name;
    EXPECT_EQ(c.contains("binary"), k.binary) << k.name;
    EXPECT_FALSE(c.contains("truncated")) << k.name;
    EXPECT_EQ(c["status"], "modified") << k.name;
  }
}

TEST_F(Review, FileOverTheCopyLimitCannotBeRolledBack) {
  const std::string big(review::kMaxBeforeBytes + 1, 'x');
  w_.put("big.txt", big);
  json c = change_to("big.txt", "small\n");
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["reversible"], false);
  EXPECT_EQ(c["truncated"], true);
  EXPECT_EQ(c["hunks"], json::array());
  EXPECT_EQ(c["additions"], 0);
  EXPECT_FALSE(fs::exists(snapshot(c) / "before"));
  auto meta = review::parse_meta(test_files::read(snapshot(c) / "meta.json"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->before_hash, text::sha256_hex(big));
  EXPECT_EQ(rollback(c), "unavailable");
  EXPECT_EQ(w_.get("big.txt"), "small\n");
}

TEST_F(Review, ConflictsLeaveTheFileAlone) {
  // Changed again after the reviewed change.
  w_.put("a.txt", "1\n");
  json c = write("a.txt", "2\n");
  w_.put("a.txt", "3\n");
  EXPECT_EQ(rollback(c), "conflict");
  EXPECT_EQ(w_.get("a.txt"), "3\n");

  // Created, then deleted by someone else: there is an after hash to match, so a conflict.
  json created = write("b.txt", "b\n");
  fs::remove(w_ / "b.txt");
  EXPECT_EQ(rollback(created), "conflict");
  EXPECT_FALSE(fs::exists(w_ / "b.txt"));

  // Created, then replaced by a folder.
  json made = write("c.txt", "c\n");
  fs::remove(w_ / "c.txt");
  fs::create_directory(w_ / "c.txt");
  EXPECT_EQ(rollback(made), "conflict");
  EXPECT_TRUE(fs::is_directory(w_ / "c.txt"));
}

TEST_F(Review, TwoChangesRollBackNewestFirst) {
  w_.put("a.txt", "v1\n");
  json first = write("a.txt", "v2\n");
  json second = write("a.txt", "v3\n");
  EXPECT_EQ(rollback(first), "conflict");
  EXPECT_EQ(w_.get("a.txt"), "v3\n");
  EXPECT_EQ(rollback(second), "rolledBack");
  EXPECT_EQ(w_.get("a.txt"), "v2\n");
  EXPECT_EQ(rollback(first), "rolledBack");
  EXPECT_EQ(w_.get("a.txt"), "v1\n");
}

TEST_F(Review, MoveIsReviewedForItsSourceAndRollbackLeavesTheDestination) {
  for (bool onto_existing : {false, true}) {
    SCOPED_TRACE(onto_existing ? "onto an existing file" : "onto a new name");
    w_.put("src.txt", "a\nb\n");
    auto read = w_.read({{"path", "src.txt"}});
    ASSERT_TRUE(read);
    const std::string tag = (*read)["tag"];
    fs::remove(w_ / "dest.txt");
    if (onto_existing) w_.put("dest.txt", "old dest\n");
    json c = run("Edit", {{"path", "src.txt"}, {"tag", tag}, {"ops", "MV dest.txt\n"}});
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c["path"], "src.txt");
    EXPECT_EQ(c["status"], "deleted");
    EXPECT_EQ(c["reversible"], true);
    EXPECT_EQ(c["deletions"], 2);
    EXPECT_FALSE(fs::exists(w_ / "src.txt"));
    EXPECT_EQ(w_.get("dest.txt"), "a\nb\n");

    EXPECT_EQ(rollback(c), "rolledBack");
    EXPECT_EQ(w_.get("src.txt"), "a\nb\n");
    EXPECT_EQ(w_.get("dest.txt"), "a\nb\n");
  }
}

TEST_F(Review, RemovedFileStillAbsentIsRestored) {
  w_.put("gone/a.txt", "content\n");
  auto read = w_.read({{"path", "gone/a.txt"}});
  ASSERT_TRUE(read);
  const std::string tag = (*read)["tag"];
  json c = run("Edit", {{"path", "gone/a.txt"}, {"tag", tag}, {"ops", "REM\n"}});
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["status"], "deleted");
  fs::remove_all(w_ / "gone");  // the folder went too: rollback makes it again
  EXPECT_EQ(rollback(c), "rolledBack");
  EXPECT_EQ(w_.get("gone/a.txt"), "content\n");
}

TEST_F(Review, BadIdsAndForeignSnapshots) {
  json c = write("a.txt", "x\n");
  const std::string id = c["snapshotId"];
  struct Case {
    std::string session, snapshot, expected;
  };
  const std::vector<Case> cases = {
      {"s1", "", "invalid snapshot id"},
      {"s1", "a/b", "invalid snapshot id"},
      {"s1", "a.b", "invalid snapshot id"},
      {"../s1", "..", "invalid snapshot id"},  // the snapshot id is checked first
      {"../s1", id, "invalid session id"},
      {"", id, "invalid session id"},
      {"s1", "no-such-snapshot", "review snapshot not found: no-such-snapshot"},
  };
  for (const Case& k : cases) {
    auto r = review::rollback_change(data(), k.session, k.snapshot, w_.root());
    ASSERT_FALSE(r) << k.session << " " << k.snapshot;
    EXPECT_EQ(r.error().message, k.expected);
  }
  // Another session's snapshot copied under this session's folder still names its owner.
  fs::create_directories(data() / "review-changes" / "s2");
  fs::copy(snapshot(c), data() / "review-changes" / "s2" / id, fs::copy_options::recursive);
  auto foreign = review::rollback_change(data(), "s2", id, w_.root());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "review snapshot does not belong to this session");
  EXPECT_EQ(w_.get("a.txt"), "x\n");
}

TEST_F(Review, CallsThatAreNotReviewed) {
  fs::create_directories(w_ / "folder");
  struct Case {
    std::string tool;
    json args;
    bool workspace;
  };
  const std::vector<Case> cases = {
      {"Read", {{"path", "a.txt"}}, true},
      {"Write", {{"path", 5}, {"content", "x"}}, true},
      {"Write", {{"content", "x"}}, true},
      {"Write", {{"path", (w_.scratch() / "s.txt").string()}, {"content", "x"}}, true},
      {"Write", {{"path", (w_.outside() / "o.txt").string()}, {"content", "x"}}, true},
      {"Write", {{"path", "a.txt"}, {"content", "x"}}, false},
      {"write", {{"path", "a.txt"}, {"content", "x"}}, true},
  };
  for (const Case& k : cases) {
    auto p = review::prepare_change(data(), "s1", "c", k.workspace ? std::optional(w_.root())
                                                                   : std::nullopt,
                                    w_.scratch(), k.tool, k.args);
    ASSERT_TRUE(p) << k.args.dump();
    EXPECT_FALSE(*p) << k.tool << " " << k.args.dump();
  }
  EXPECT_FALSE(fs::exists(data() / "review-changes"));

  // A Write that fails leaves no snapshot folder.
  EXPECT_TRUE(run("Write", {{"path", "folder"}, {"content", "x"}}).is_null());
  EXPECT_FALSE(fs::exists(last_.snapshot_dir));
  EXPECT_TRUE(fs::exists(last_.snapshot_dir.parent_path()));
}

TEST_F(Review, RollbackUsesTheRootTheChangeWasMadeIn) {
  // A session of a project group writes under another root of the group; the session's own
  // project folder holds a file of the same name, which rollback must not touch.
  test_files::TempDir other_root{"velt-review-other"};
  test_files::write(other_root.path() / "a.txt", "other\n");
  w_.put("a.txt", "before\n");
  json c = write("a.txt", "after\n");
  auto r = review::rollback_change(data(), "s1", c["snapshotId"].get<std::string>(),
                                   fs::canonical(other_root.path()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, "rolledBack");
  EXPECT_EQ(r->root, w_.root());
  EXPECT_EQ(w_.get("a.txt"), "before\n");
  EXPECT_EQ(test_files::read(other_root.path() / "a.txt"), "other\n");

  // A snapshot written without the root resolves against the workspace given.
  w_.put("b.txt", "b1\n");
  json old = write("b.txt", "b2\n");
  auto meta = review::parse_meta(test_files::read(snapshot(old) / "meta.json"));
  ASSERT_TRUE(meta);
  meta->root.reset();
  ASSERT_TRUE(review::write_meta(snapshot(old) / "meta.json", *meta));
  auto none = review::rollback_change(data(), "s1", old["snapshotId"].get<std::string>(),
                                      std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "unavailable");
  EXPECT_EQ(rollback(old), "rolledBack");
  EXPECT_EQ(w_.get("b.txt"), "b1\n");
}

TEST_F(Review, MetaReading) {
  const std::string base =
      R"({"version":1,"sessionId":"s","messageId":"m","path":"p","operation":"delete",)"
      R"("beforeExists":false,"afterExists":true,"reversible":true,"state":"active")";
  auto ok = review::parse_meta(base + R"(,"extra":[1]} )");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_FALSE(ok->before_hash);
  EXPECT_EQ(ok->operation, "delete");
  EXPECT_FALSE(review::parse_meta(base + "} x"));
  EXPECT_FALSE(review::parse_meta(base + R"(,"state":"active"})"));
  auto missing = review::parse_meta(R"({"version":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("missing field `sessionId`", 0), 0u)
      << missing.error().message;
  std::string bad_state = base;
  bad_state.replace(bad_state.find("\"active\""), 8, "\"Active\"");
  EXPECT_FALSE(review::parse_meta(bad_state + "}"));

  // A torn meta.json is a parse error of rollback, not a crash.
  json c = write("a.txt", "x\n");
  test_files::write(snapshot(c) / "meta.json", "{\"version\": 1, \"sess");
  EXPECT_EQ(rollback(c).rfind("error: ", 0), 0u);
}

TEST_F(Review, SweepAndRemoveSession) {
  write("a.txt", "x\n");
  json other = run("Write", {{"path", "b.txt"}, {"content", "y\n"}}, "gone");
  ASSERT_TRUE(other.is_object());
  test_files::write(data() / "review-changes" / "loose-file", "keep");
  review::sweep(data(), {"s1"});
  EXPECT_TRUE(fs::exists(data() / "review-changes" / "s1"));
  EXPECT_FALSE(fs::exists(data() / "review-changes" / "gone"));
  EXPECT_TRUE(fs::exists(data() / "review-changes" / "loose-file"));
  review::remove_session(data(), "..");
  EXPECT_TRUE(fs::exists(data() / "review-changes"));
  review::remove_session(data(), "s1");
  EXPECT_FALSE(fs::exists(data() / "review-changes" / "s1"));
}

// Runs `step(i)` in a child process over and over, waits until it has completed a few rounds,
// kills it with SIGKILL and returns. The child reports each finished round on a pipe.
template <class Step>
void kill_midway(Step step, int rounds_before_kill) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    for (int i = 0;; ++i) {
      if (!step(i)) ::_exit(3);
      char b = 'x';
      if (::write(fds[1], &b, 1) != 1) ::_exit(4);
    }
  }
  ::close(fds[1]);
  for (int seen = 0; seen < rounds_before_kill;) {
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "child stopped early";
    seen += static_cast<int>(n);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(Review, KilledWritesLeaveWholeFiles) {
  // Large enough that a kill lands inside a write now and then.
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  test_files::write(data() / "before-a", a);
  test_files::write(data() / "before-b", b);
  const fs::path target = w_ / "t.bin";
  test_files::write(target, a);
  review::SnapshotMeta meta{.session_id = "s1", .message_id = "m", .path = "t.bin",
                            .operation = "write", .state = "active"};
  const fs::path meta_path = data() / "meta.json";
  ASSERT_TRUE(review::write_meta(meta_path, meta));
  const std::string meta_old = review::meta_text(meta);
  review::SnapshotMeta rolled = meta;
  rolled.state = "rolledBack";
  rolled.path = std::string(100000, 'p');  // a bigger meta.json, more room for a torn write
  const std::string meta_new = review::meta_text(rolled);

  for (int round = 0; round < 5; ++round) {
    kill_midway(
        [&](int i) {
          return review::restore_before(target, data() / (i % 2 ? "before-b" : "before-a"))
              .has_value();
        },
        3 + round);
    const std::string now = test_files::read(target);
    EXPECT_TRUE(now == a || now == b) << "torn target of " << now.size() << " bytes";
    kill_midway([&](int i) { return review::write_meta(meta_path, i % 2 ? rolled : meta)
                                 .has_value(); },
                3 + round);
    const std::string m = test_files::read(meta_path);
    EXPECT_TRUE(m == meta_old || m == meta_new) << "torn meta.json of " << m.size() << " bytes";
  }
}

// A copy that a crash cut short or damaged is never written over the user's file: the rollback
// says why and leaves the file as the change left it; the intact copy still rolls back.
TEST_F(Review, ADamagedCopyIsRefusedAndTheFileLeftUntouched) {
  const std::string original(770, 'o');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string why;
  } cases[] = {
      {"emptied", [](const fs::path& p) { test_files::write(p, ""); },
       "its copy of the file before the change does not match the recorded hash"},
      {"cut to half", [&](const fs::path& p) { test_files::write(p, original.substr(0, 385)); },
       "its copy of the file before the change does not match the recorded hash"},
      {"one byte changed",
       [&](const fs::path& p) {
         std::string s = original;
         s[100] = 'x';
         test_files::write(p, s);
       },
       "its copy of the file before the change does not match the recorded hash"},
      {"missing", [](const fs::path& p) { fs::remove(p); },
       "its copy of the file before the change cannot be read: No such file or directory (os "
       "error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w_.put("a.txt", original);
    json change = write("a.txt", "new\n");
    ASSERT_TRUE(change.is_object());
    const fs::path before = snapshot(change) / "before";
    const std::string intact = test_files::read(before);
    ASSERT_EQ(intact, original);
    c.damage(before);
    EXPECT_EQ(rollback(change), "error: review snapshot " +
                                    change["snapshotId"].get<std::string>() +
                                    " cannot be rolled back: " + c.why +
                                    "; a.txt was left untouched");
    EXPECT_EQ(w_.get("a.txt"), "new\n");
    auto meta = review::parse_meta(test_files::read(snapshot(change) / "meta.json"));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->state, "active");
    test_files::write(before, intact);
    EXPECT_EQ(rollback(change), "rolledBack");
    EXPECT_EQ(w_.get("a.txt"), original);
  }
}

TEST_F(Review, ADamagedMetaSaysWhichSnapshot) {
  w_.put("a.txt", "old\n");
  json change = write("a.txt", "new\n");
  test_files::write(snapshot(change) / "meta.json", "");
  const std::string r = rollback(change);
  EXPECT_EQ(r.rfind("error: review snapshot " + change["snapshotId"].get<std::string>() +
                        " cannot be read",
                    0),
            0u)
      << r;
  EXPECT_EQ(w_.get("a.txt"), "new\n");
}

// The copy and the folders that name it are on the device before the target is touched, and
// meta.json is forced (file, then folder) before the change is reported.
TEST_F(Review, TheCopyIsForcedBeforeTheTargetChanges) {
  w_.put("a.txt", "old\n");
  test_files::StepLog log;
  json change = write("a.txt", "new\n");
  ASSERT_TRUE(change.is_object());
  const fs::path snap = snapshot(change);
  const auto steps = log.steps();
  size_t first_target_step = steps.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].path.native().rfind(w_.root().native(), 0) == 0) {
      first_target_step = i;
      break;
    }
  }
  ASSERT_LT(first_target_step, steps.size());
  EXPECT_LT(log.first(platform::FileOp::kSync, snap / "before"), first_target_step);
  EXPECT_LT(log.first(platform::FileOp::kSyncFolder, snap), first_target_step);
  // The snapshot folder and the session's folder were new: their entries are forced too.
  EXPECT_LT(log.first(platform::FileOp::kSyncFolder, snap.parent_path()), first_target_step);
  EXPECT_LT(log.first(platform::FileOp::kSyncFolder, data() / "review-changes"), first_target_step);
  EXPECT_LT(log.first(platform::FileOp::kSync, snap / "meta.json"), steps.size());
  bool meta_folder_forced = false;
  for (size_t i = log.first(platform::FileOp::kRename, snap / "meta.json.tmp"); i < steps.size();
       ++i)
    if (steps[i].op == platform::FileOp::kSyncFolder && steps[i].path == snap)
      meta_folder_forced = true;
  EXPECT_TRUE(meta_folder_forced);
}

// Inside a request the copy and its folders are forced in one round with the tool's new file,
// still before the target is replaced; the target's folder and meta.json at the request's end.
TEST_F(Review, InARequestTheCopyGoesWithTheNewFileBeforeTheTargetIsReplaced) {
  w_.put("a.txt", "old\n");
  test_files::StepLog log;
  json change;
  {
    platform::ForceScope request;
    change = write("a.txt", "new\n");
    ASSERT_TRUE(change.is_object());
    EXPECT_FALSE(log.has(platform::FileOp::kSyncFolder, w_.root()));
    ASSERT_TRUE(request.end());
  }
  const fs::path snap = snapshot(change);
  const auto steps = log.steps();
  size_t replaced = steps.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].op == platform::FileOp::kRename &&
        steps[i].path.native().rfind(w_.root().native(), 0) == 0) {
      replaced = i;
      break;
    }
  }
  ASSERT_LT(replaced, steps.size());
  EXPECT_LT(log.first(platform::FileOp::kSync, snap / "before"), replaced);
  EXPECT_LT(log.first(platform::FileOp::kSyncFolder, snap), replaced);
  EXPECT_LT(log.first(platform::FileOp::kSyncFolder, snap.parent_path()), replaced);
  EXPECT_GT(log.first(platform::FileOp::kSyncFolder, w_.root()), replaced);
  EXPECT_LT(log.first(platform::FileOp::kSync, snap / "meta.json"), steps.size());
  EXPECT_EQ(w_.get("a.txt"), "new\n");
  EXPECT_EQ(rollback(change), "rolledBack");
  EXPECT_EQ(w_.get("a.txt"), "old\n");
}

TEST_F(Review, RestoreRefusesAnOversizedCopy) {
  test_files::write(data() / "huge", std::string(review::kMaxBeforeBytes + 1, 'h'));
  w_.put("t.txt", "t\n");
  auto r = review::restore_before(w_ / "t.txt", data() / "huge");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "review rollback snapshot exceeds the size limit");
  auto missing = review::restore_before(w_ / "t.txt", data() / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read review rollback snapshot");
  EXPECT_EQ(w_.get("t.txt"), "t\n");
}

TEST_F(Review, RelativePath) {
  EXPECT_EQ(review::relative_path(w_.root(), w_ / "a/b.txt"), "a/b.txt");
  EXPECT_EQ(review::relative_path("/nowhere/ws", "/nowhere/ws/x"), "x");
  EXPECT_EQ(review::relative_path("/nowhere/ws", "/other/x"), "/other/x");
}

}  // namespace

}  // namespace review_test

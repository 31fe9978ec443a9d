// What the host answered stays true after a power loss. The requests run through the request
// path as served (rpc::run_request); a log of the file layer's steps keeps what was forced, and
// after each answer the data root is rebuilt as a power loss at that moment would leave the
// database (the main file, which only a checkpoint writes and forces, and the log as it was last
// forced), then opened by a second host that checks every acknowledged change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/file_faults.h"
#include "common/files.h"
#include "common/served_host.h"

namespace durable_answers_test {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::FileOp;

using test_served::Host;

class DurableAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(data_.path());
    ASSERT_TRUE(host_->open());
    durable_wal_ = read_or_empty(wal());
    keep_sessions_folder();
    log_.on_step = [this](FileOp op, const fs::path& path) {
      if (op == FileOp::kSync && path == wal()) durable_wal_ = read_or_empty(wal());
      if (op == FileOp::kSyncFolder && path == data_ / "sessions") keep_sessions_folder();
    };
  }

  // The transcripts' folder as forcing it now makes it durable: the names it holds, with their
  // files as they are (every line of a transcript is forced as it is written).
  void keep_sessions_folder() {
    const fs::path kept = kept_sessions_.path() / "sessions";
    std::error_code ec;
    fs::remove_all(kept, ec);
    fs::create_directories(kept);
    for (const auto& e : fs::directory_iterator(data_ / "sessions", ec))
      if (e.is_regular_file()) fs::copy_file(e.path(), kept / e.path().filename(), ec);
  }

  static std::string read_or_empty(const fs::path& p) {
    return fs::exists(p) ? test_files::read(p) : std::string();
  }
  fs::path wal() const { return data_ / "tarn.sqlite-wal"; }

  json call(const std::string& method, json params) {
    json r = host_->call(method, std::move(params));
    EXPECT_FALSE(r.contains("error")) << method << ": " << r.dump();
    return r;
  }

  // A host on the data root as a power loss now would leave it.
  std::unique_ptr<Host> after_power_loss() {
    const fs::path root = images_.path() / std::to_string(++images);
    fs::copy(data_.path(), root, fs::copy_options::recursive);
    fs::remove(root / "tarn.sqlite-shm");
    test_files::write(root / "tarn.sqlite-wal", durable_wal_);
    // A name put into or removed from the transcripts' folder since it was last forced is undone.
    fs::remove_all(root / "sessions");
    fs::copy(kept_sessions_.path() / "sessions", root / "sessions", fs::copy_options::recursive);
    auto h = std::make_unique<Host>(root);
    EXPECT_TRUE(h->open());
    return h;
  }

  test_files::TempDir data_{"velt-durable-answers"};
  test_files::TempDir images_{"velt-power-loss"};
  test_files::TempDir kept_sessions_{"velt-kept-sessions"};
  test_files::TempDir projects_{"velt-project"};
  std::optional<Host> host_;
  test_files::StepLog log_;
  std::string durable_wal_;
  int images = 0;
};

// Each hand-made change, and after each answer every one acknowledged so far, checked on the
// data root a power loss would leave.
TEST_F(DurableAnswers, HandMadeChangesSurviveAPowerLossAfterTheirAnswer) {
  const fs::path project = projects_.path();
  struct Step {
    std::string what;
    std::function<void()> act;
    std::function<void(Host&)> check;
  };
  std::string kept, deleted;
  bool project_removed = false;
  std::vector<Step> steps = {
      {"settings.set",
       [&] {
         call("settings.set", {{"theme", "dark"}, {"largePasteThreshold", 1234}});
       },
       [](Host& h) {
         json s = h.call("settings.get", json::object());
         EXPECT_EQ(s["theme"], "dark") << s.dump();
         EXPECT_EQ(s["largePasteThreshold"], 1234) << s.dump();
       }},
      {"session.create (kept)",
       [&] {
         kept = call("session.create", {{"title", "kept"}})["session"]["id"].get<std::string>();
       },
       [&](Host& h) {
         json got = h.call("session.get", {{"id", kept}});
         EXPECT_TRUE(got["session"].is_object()) << got.dump();
       }},
      {"session.create (deleted later) with a message",
       [&] {
         deleted = call("session.create", {{"title", "gone"}})["session"]["id"].get<std::string>();
         call("session.appendMessage", {{"sessionId", deleted},
                                        {"message",
                                         {{"id", "m-gone"},
                                          {"role", "user"},
                                          {"createdAt", "2026-01-01T00:00:00.000Z"},
                                          {"content", "to be deleted"}}}});
       },
       [](Host&) {}},
      {"session.delete",
       [&] {
         call("session.delete", {{"id", deleted}});
       },
       [&](Host& h) {
         // Neither its row nor its transcript (which start-up would restore as an orphan).
         json listed = h.call("session.list", json::object());
         for (const auto& s : listed["sessions"]) EXPECT_NE(s["id"], deleted) << "came back";
         json found = h.call("search.sessions", {{"query", "to be deleted"}});
         EXPECT_EQ(found.dump().find(deleted), std::string::npos) << found.dump();
       }},
      {"projects.create",
       [&] {
         call("projects.create", {{"path", project.string()}});
       },
       [&](Host& h) {
         if (project_removed) return;  // the next step's check holds from then on
         json listed = h.call("projects.list", json::object());
         EXPECT_NE(listed.dump().find(project.filename().string()), std::string::npos)
             << listed.dump();
       }},
      {"projects.remove",
       [&] {
         call("projects.remove", {{"path", project.string()}});
         project_removed = true;
       },
       [&](Host& h) {
         json listed = h.call("projects.list", json::object());
         EXPECT_EQ(listed.dump().find(project.string()), std::string::npos) << "came back";
       }},
  };
  std::vector<const Step*> done;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    done.push_back(&step);
    auto after = after_power_loss();
    for (const Step* d : done) {
      SCOPED_TRACE("checked: " + d->what);
      d->check(*after);
    }
  }
}

// Reading any transcript fails (EACCES) while it lives; every other step goes to `next`.
class UnreadableTranscripts : public platform::FileFaults {
 public:
  explicit UnreadableTranscripts(platform::FileFaults& next) : next_(next), scope_(*this) {}
  int inject(FileOp op, const fs::path& path) override {
    if (op == FileOp::kRead && path.extension() == ".jsonl") return EACCES;
    return next_.inject(op, path);
  }

 private:
  platform::FileFaults& next_;
  platform::ScopedFileFaults scope_;
};

// A session's deletion costs one force, of the log that holds its row's removal and the note
// naming its transcript; the transcript's removal is not forced, and a power loss that undoes it
// leaves a file the next start removes. A secret's removal is forced with its folder; appends
// force no log.
TEST_F(DurableAnswers, ADeletionForcesTheLogOnceAndItsLostUnlinkIsFinishedAtStart) {
  const std::string id = call("session.create", json::object())["session"]["id"].get<std::string>();
  log_.clear();
  call("session.appendMessage", {{"sessionId", id},
                                 {"message",
                                  {{"id", "m1"},
                                   {"role", "user"},
                                   {"createdAt", "2026-01-01T00:00:00.000Z"},
                                   {"content", "hello"}}}});
  EXPECT_FALSE(log_.has(FileOp::kSync, wal()));
  // A new transcript's name is forced with its folder.
  EXPECT_TRUE(log_.has(FileOp::kSyncFolder, data_ / "sessions"));

  log_.clear();
  call("session.delete", {{"id", id}});
  const auto steps = log_.steps();
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [&](const auto& st) { return st.op == FileOp::kSync && st.path == wal(); }),
            1);
  EXPECT_FALSE(log_.has(FileOp::kSyncFolder, data_ / "sessions"));
  EXPECT_FALSE(fs::exists(data_ / "sessions" / (id + ".jsonl")));
  {
    // The transcript's removal undone: the start removes it, and the session stays deleted.
    auto after = after_power_loss();
    const fs::path image = images_.path() / std::to_string(images);
    EXPECT_FALSE(fs::exists(image / "sessions" / (id + ".jsonl")));
    json listed = after->call("session.list", json::object());
    EXPECT_EQ(listed.dump().find(id), std::string::npos) << listed.dump();
    json found = after->call("search.sessions", {{"query", "hello"}});
    EXPECT_EQ(found.dump().find(id), std::string::npos) << found.dump();
  }

  // A transcript written under that id since (an outbox that drained into it after the
  // deletion) is not the one the deletion named: a power loss that takes its row leaves it to
  // be restored as an orphan, with its message.
  call("session.appendMessage", {{"sessionId", id},
                                 {"message",
                                  {{"id", "m2"},
                                   {"role", "user"},
                                   {"createdAt", "2026-01-02T00:00:00.000Z"},
                                   {"content", "late"}}}});
  {
    auto after = after_power_loss();
    json got = after->call("session.get", {{"id", id}});
    ASSERT_TRUE(got["session"]["messages"].is_array()) << got.dump();
    ASSERT_EQ(got["session"]["messages"].size(), 1u) << got.dump();
    EXPECT_EQ(got["session"]["messages"][0]["id"], "m2");
  }

  // A transcript the deletion cannot read is not named: its removal is forced with its folder
  // instead, and the session stays deleted all the same.
  const std::string unread =
      call("session.create", json::object())["session"]["id"].get<std::string>();
  call("session.appendMessage", {{"sessionId", unread},
                                 {"message",
                                  {{"id", "m3"},
                                   {"role", "user"},
                                   {"createdAt", "2026-01-03T00:00:00.000Z"},
                                   {"content", "unread"}}}});
  log_.clear();
  {
    UnreadableTranscripts refused(log_);
    call("session.delete", {{"id", unread}});
  }
  EXPECT_TRUE(log_.has(FileOp::kSyncFolder, data_ / "sessions"));
  {
    auto after = after_power_loss();
    json listed = after->call("session.list", json::object());
    EXPECT_EQ(listed.dump().find(unread), std::string::npos) << listed.dump();
  }

  call("secrets.set", {{"secretRef", "api"}, {"value", "v"}});
  log_.clear();
  call("secrets.delete", {{"secretRef", "api"}});
  EXPECT_TRUE(log_.has(FileOp::kSyncFolder, data_ / "secrets"));
  EXPECT_EQ(call("secrets.has", {{"secretRef", "api"}}), (json{{"has", false}}));
}

}  // namespace

}  // namespace durable_answers_test

// The background sync loop inside the real serve loop, in process: standard input ends while
// the loop's first run waits on the server, and the run must have given back the running flag
// and the sync lock before the application state shuts down.
//
// The serve loop reads descriptor 0 and writes descriptor 1, so the test puts pipes there for
// the length of the serve and puts the originals back afterwards; nothing is asserted while
// they are away (a failure message would go into the pipe).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/wait.h"
#include "runtime/cancel.h"
#include "runtime/fair_mutex.h"
#include "serve/serve.h"
#include "sync_fixture.h"

namespace sync_test {
namespace {

// Descriptors 0 and 1 replaced by pipes until destroyed.
class SwappedStdio {
 public:
  SwappedStdio() {
    int in[2], out[2];
    ok_ = ::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0;
    if (!ok_) return;
    saved_in_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    saved_out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    ::fflush(stdout);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[0]);
    ::close(out[1]);
    to_host_ = in[1];
    from_host_ = out[0];
    drain_ = std::thread([this] {
      char buf[4096];
      while (::read(from_host_, buf, sizeof buf) > 0) {
      }
    });
  }
  ~SwappedStdio() {
    if (!ok_) return;
    end_input();
    ::dup2(saved_out_, 1);  // the last write end of the output pipe: the drain sees its end
    drain_.join();
    ::dup2(saved_in_, 0);
    ::close(saved_in_);
    ::close(saved_out_);
    ::close(from_host_);
  }
  bool ok() const { return ok_; }
  void end_input() {
    if (to_host_ >= 0) ::close(to_host_);
    to_host_ = -1;
  }

 private:
  bool ok_ = false;
  int saved_in_ = -1, saved_out_ = -1, to_host_ = -1, from_host_ = -1;
  std::thread drain_;
};

TEST(SyncShutdown, TheRunGivesBackFlagAndLockBeforeTheStateShutsDown) {
  auto w = World::make(test_webdav::Kind::kNephele, ce::RemoteMode::Strict);
  if (!w) SKIP_WITHOUT_SERVER("the loopback WebDAV servers cannot start");
  Device& a = *w->a;  // never synced, automatic sync on: the first tick runs at once
  a.edit_config([](ce::StoredConfig& c) { c.automatic_sync = true; });
  ASSERT_TRUE(send_rule(*w->proxy, R"({"action":"hold","id":"held","times":1000000})"));
  std::shared_ptr<runtime::FairMutex> lock;
  std::shared_ptr<std::atomic<bool>> running;
  {
    auto g = a.shared().lock();
    lock = g->config_sync_lock;
    running = g->config_sync_running;
  }

  // What the loop's thread sees once the cancellation has unwound the run.
  std::atomic<bool> cancelled{false}, running_then{true}, lock_free_then{false},
      shut_down_then{true};
  rpc::ServeWiring wiring;
  wiring.handle = [](const state::SharedStateHandle&, rpc::Outgoing&, std::string_view,
                     nlohmann::json) -> rpc::HandlerResult { return nlohmann::json(nullptr); };
  auto loop = [&](state::SharedStateHandle st, rpc::Outgoing out) {
    try {
      cc::run_sync_loop(*st, std::move(out), a.model);
    } catch (const runtime::Cancelled&) {
      cancelled = true;
      running_then = running->load();
      if (lock->try_lock()) {
        lock_free_then = true;
        lock->unlock();
      }
      shut_down_then = st->lock(nullptr)->shutting_down;
      throw;
    }
  };
  wiring.background.push_back({"tarn-config-sync", loop});

  Status served = fail_text("not served");
  bool run_started = false;
  bool request_held = false;
  {
    SwappedStdio stdio;
    ASSERT_TRUE(stdio.ok());
    std::thread serving([&] { served = rpc::serve(a.handle(), wiring); });
    while (auto line = w->proxy->read_line(std::chrono::seconds(30))) {
      if (line->find("\"hold\"") != std::string::npos) {
        request_held = true;
        break;
      }
    }
    run_started = test_wait::eventually([&] { return running->load(); });
    stdio.end_input();
    serving.join();
  }
  ASSERT_TRUE(request_held);
  EXPECT_TRUE(run_started);
  EXPECT_TRUE(served) << served.error().message;
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(running_then);
  EXPECT_TRUE(lock_free_then);
  EXPECT_FALSE(shut_down_then);
  EXPECT_TRUE(a.shared().lock()->shutting_down);
  EXPECT_FALSE(running->load());
  ASSERT_TRUE(send_rule(*w->proxy, R"({"release":"held"})"));
}

}  // namespace
}  // namespace sync_test

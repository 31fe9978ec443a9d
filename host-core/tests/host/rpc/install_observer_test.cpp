// The observer that turns install progress into `plugin.installProgress` notifications: which
// events it sends, what a notification holds, and what stops the install.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rpc/methods_plugins.h"
#include "runtime/queue.h"

namespace {

using plugins::progress::CancelToken;
using plugins::progress::InstallPhase;
using plugins::progress::InstallProgress;
using rpc::RpcInstallObserver;
using namespace std::chrono_literals;

InstallProgress event(InstallPhase phase, std::optional<std::string> error = std::nullopt) {
  InstallProgress e = InstallProgress::phase_event("acme.demo", "1.2.3", phase);
  e.error = std::move(error);
  return e;
}

TEST(InstallObserver, ThrottlesEventsOfOnePhaseWithoutErrors) {
  const auto t0 = RpcInstallObserver::Clock::now();
  struct Step {
    InstallProgress e;
    std::chrono::nanoseconds at;  // since t0
    bool sent;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto dl = [](std::optional<std::string> error = std::nullopt) {
    return event(InstallPhase::Download, std::move(error));
  };
  const Case cases[] = {
      {"first event, then the same phase 50 ms apart, then an error",
       {{dl(), 0ms, true}, {dl(), 50ms, false}, {dl("mirror failed"), 100ms, true}}},
      {"just under 200 ms is dropped, 200 ms is sent",
       {{dl(), 0ms, true}, {dl(), 199'999'999ns, false}, {dl(), 200ms, true}}},
      {"a dropped event does not move the window",
       {{dl(), 0ms, true}, {dl(), 150ms, false}, {dl(), 210ms, true}}},
      {"a change of phase is sent at once",
       {{dl(), 0ms, true}, {event(InstallPhase::Verify), 1ms, true},
        {event(InstallPhase::Verify), 2ms, false}}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = runtime::make_queue<std::string>();
    RpcInstallObserver observer(tx, CancelToken{});
    size_t sent = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(observer.progress_at(s.e, t0 + s.at), s.sent) << c.name << " at " << s.at.count();
      sent += s.sent;
    }
    std::vector<nlohmann::json> lines;
    while (auto line = rx.try_recv()) lines.push_back(nlohmann::json::parse(*line));
    ASSERT_EQ(lines.size(), sent) << c.name;
    EXPECT_EQ(lines[0]["method"], "plugin.installProgress");
    EXPECT_FALSE(lines[0].contains("id"));
  }
}

TEST(InstallObserver, NotificationParams) {
  InstallProgress e = event(InstallPhase::Download);
  e.source = "cdn";
  e.attempt = 2;
  e.attempts = 3;
  e.received_bytes = 5'000'000'000;
  e.total_bytes = 6'000'000'000;
  e.tried = {{.source = "a", .url = "http://127.0.0.1/a", .error = "refused"},
             {.source = "b", .url = "http://127.0.0.1/b", .error = std::nullopt}};
  EXPECT_EQ(rpc::install_progress_params(e), nlohmann::json::parse(R"({
      "pluginId":"acme.demo","version":"1.2.3","phase":"download","source":"cdn",
      "attempt":2,"attempts":3,"receivedBytes":5000000000,"totalBytes":6000000000,
      "tried":[{"source":"a","url":"http://127.0.0.1/a","error":"refused"},
               {"source":"b","url":"http://127.0.0.1/b","error":null}],
      "error":null})"));
  EXPECT_EQ(rpc::install_progress_params(event(InstallPhase::Enable))["source"], nullptr);
}

TEST(InstallObserver, StopsOnTheTokenOrWhenTheRequestGivesUp) {
  auto [tx, rx] = runtime::make_queue<std::string>();
  CancelToken token;
  RpcInstallObserver plain(tx, token);
  EXPECT_FALSE(plain.cancelled());
  token.cancel();
  EXPECT_TRUE(plain.cancelled());

  auto request = runtime::RequestCtx::make();
  RpcInstallObserver with_request(tx, CancelToken{}, request);
  EXPECT_FALSE(with_request.cancelled());
  request->cancel();
  EXPECT_TRUE(with_request.cancelled());
}

}  // namespace

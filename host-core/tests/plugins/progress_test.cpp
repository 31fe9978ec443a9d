// Install progress events and the process-wide cancel slot.
#include <gtest/gtest.h>

#include <thread>

#include "common/coded_errors.h"
#include "common/files.h"
#include "plugins/progress.h"
#include "plugins/registry.h"

namespace {

using namespace plugins::progress;

class Recorder : public InstallObserver {
 public:
  void progress(InstallProgress event) override { events.push_back(std::move(event)); }
  bool cancelled() override { return false; }
  std::vector<InstallProgress> events;
};

TEST(InstallProgress, ReporterStampsSourceAndAttempts) {
  Recorder recorder;
  DownloadReport report(recorder, "demo.x", "1.2.0");
  report.phase(InstallPhase::Resolve);
  report.set_source("mirror-a");
  report.set_attempt(2, 3);
  report.bytes(10, 40);
  report.failed({{"mirror-a", "https://a.test/p", "PLUGIN_NETWORK: down"}},
                err("PLUGIN_NETWORK: outer").context("ignored outer?"));
  report.phase(InstallPhase::Enable);

  ASSERT_EQ(recorder.events.size(), 4u);
  InstallProgress resolve = InstallProgress::phase_event("demo.x", "1.2.0", InstallPhase::Resolve);
  EXPECT_EQ(recorder.events[0], resolve);

  const InstallProgress& bytes = recorder.events[1];
  EXPECT_EQ(bytes.phase, InstallPhase::Download);
  EXPECT_EQ(bytes.source, "mirror-a");
  EXPECT_EQ(bytes.attempt, 2u);
  EXPECT_EQ(bytes.attempts, 3u);
  EXPECT_EQ(bytes.received_bytes, 10u);
  EXPECT_EQ(bytes.total_bytes, 40u);
  EXPECT_FALSE(bytes.error);

  const InstallProgress& failed = recorder.events[2];
  EXPECT_EQ(failed.phase, InstallPhase::Download);
  EXPECT_EQ(failed.error, "ignored outer?");  // the outermost text
  ASSERT_EQ(failed.tried.size(), 1u);
  EXPECT_EQ(failed.tried[0].url, "https://a.test/p");
  EXPECT_EQ(failed.received_bytes, 0u);
  EXPECT_EQ(failed.total_bytes, 0u);

  EXPECT_EQ(recorder.events[3].phase, InstallPhase::Enable);
  EXPECT_EQ(recorder.events[3].attempt, 2u);

  const std::vector<std::pair<InstallPhase, std::string>> words = {
      {InstallPhase::Resolve, "resolve"}, {InstallPhase::Download, "download"},
      {InstallPhase::Verify, "verify"},   {InstallPhase::Install, "install"},
      {InstallPhase::Enable, "enable"}};
  for (const auto& [phase, word] : words) EXPECT_EQ(phase_word(phase), word);
}

TEST(InstallCancel, SlotCancelsOnlyTheArmedToken) {
  disarm_active_cancel();
  EXPECT_FALSE(cancel_active_install());

  CancelToken first, second;
  arm_active_cancel(first);
  arm_active_cancel(second);  // replaces the first
  std::thread other([] { EXPECT_TRUE(cancel_active_install()); });
  other.join();
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());
  EXPECT_TRUE(cancel_active_install());  // still armed
  EXPECT_TRUE(second.is_cancelled());    // and stays true

  disarm_active_cancel();
  EXPECT_FALSE(cancel_active_install());
}

TEST(InstallCancel, ManagerArmsAndDisarms) {
  test_files::TempDir root;
  plugins::registry::PluginManager manager(root.path(), plugins::marketplace::MarketChannel::Official,
                                           std::nullopt);
  CancelToken token;
  manager.set_install_cancel(token);
  ASSERT_TRUE(manager.install_cancel());
  EXPECT_EQ(*manager.install_cancel(), token);
  EXPECT_TRUE(cancel_active_install());
  EXPECT_TRUE(token.is_cancelled());
  manager.set_install_cancel(std::nullopt);
  EXPECT_FALSE(manager.install_cancel());
  EXPECT_FALSE(cancel_active_install());
}

TEST(InstallCancel, RecognisesTheCancelledWord) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"PLUGIN_CANCELLED", true},
      {"PLUGIN_CANCELLED: the install was cancelled", true},
      {"PLUGIN_CANCEL", false},
      {"plugin_cancelled", false},
      {" PLUGIN_CANCELLED", false},
      {"PLUGIN_NETWORK: PLUGIN_CANCELLED", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_cancelled(test_errors::as_produced(text)), want);
  }
  EXPECT_EQ(cancelled_error().message, "PLUGIN_CANCELLED: the install was cancelled");
  EXPECT_TRUE(is_cancelled(cancelled_error()));
  EXPECT_FALSE(is_cancelled(cancelled_error().context("read download x")));
}

}  // namespace

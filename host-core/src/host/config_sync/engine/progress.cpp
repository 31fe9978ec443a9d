#include "config_sync/engine/progress.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

namespace config_sync::engine::progress {

std::string_view phase_name(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::Capture:
      return "capture";
    case SyncPhase::Download:
      return "download";
    case SyncPhase::Merge:
      return "merge";
    case SyncPhase::Upload:
      return "upload";
    case SyncPhase::Apply:
      return "apply";
    case SyncPhase::Cleanup:
      return "cleanup";
  }
  return "capture";
}

ProgressNotifier::ProgressNotifier(rpc::Outgoing out, Clock clock)
    : out_(std::move(out)), clock_(std::move(clock)) {}

uint64_t ProgressNotifier::now_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - origin;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

void ProgressNotifier::report(const SyncProgress& progress) const {
  const auto phase = static_cast<uint8_t>(progress.phase);
  const uint8_t previous = last_phase_.exchange(phase, std::memory_order_acq_rel);
  const uint64_t now = clock_();
  const uint64_t last = last_sent_ms_.load(std::memory_order_acquire);
  if (phase == previous && last != kNeverSent) {
    const uint64_t since = now >= last ? now - last : 0;
    if (since < kMinIntervalMs) return;
  }
  last_sent_ms_.store(now, std::memory_order_release);

  nlohmann::json params = {{"phase", std::string(phase_name(progress.phase))},
                           {"done", progress.done},
                           {"total", progress.total},
                           {"bytesDone", progress.bytes_done},
                           {"bytesTotal", progress.bytes_total}};
  rpc::Outgoing sender = out_;
  rpc::send_notification(sender, "configSync.progress", std::move(params));
}

}  // namespace config_sync::engine::progress

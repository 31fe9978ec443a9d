// Progress of a sync run, for the desktop's progress display.
//
// The sync run and the remote operations that download or upload report to the observer they are
// given. A sync the user started gets a ProgressNotifier, which turns reports into the
// notification
//   {"jsonrpc":"2.0","method":"configSync.progress",
//    "params":{"bytesDone":…,"bytesTotal":…,"done":…,"phase":"capture","total":…}}
// (a generic value: keys in ascending byte order, the counts as exact unsigned integers);
// everybody else gets NoSyncProgress, which drops them.
//
// Thinning: the first report is always sent, a change of phase is sent at once, and reports
// within one phase are sent at most once every 200 ms measured from the last one sent. A dropped
// report is never sent later, so the last report of a phase may not reach the desktop.
//
// Thread safety: report() may be called from any thread at once. The phase is exchanged in one
// atomic step and the last-sent time read and written with plain atomic loads and stores (two
// reports racing in one phase may both be sent). No lock is taken and nothing waits: the outgoing
// queue is unbounded, and a line pushed after the writer has stopped is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "common/outgoing.h"

namespace config_sync::engine::progress {

enum class SyncPhase : uint8_t {
  Capture = 0,
  Download = 1,
  Merge = 2,
  Upload = 3,
  Apply = 4,
  Cleanup = 5,
};

// "capture", "download", "merge", "upload", "apply", "cleanup".
std::string_view phase_name(SyncPhase phase);

// One report; the counts are the reporter's, passed through unchanged.
struct SyncProgress {
  uint64_t done = 0;         // items finished in the current phase
  uint64_t total = 0;        // items the phase will handle
  uint64_t bytes_done = 0;   // bytes finished in the current phase
  uint64_t bytes_total = 0;  // bytes the phase will move
  SyncPhase phase = SyncPhase::Capture;
};

class SyncProgressObserver {
 public:
  virtual ~SyncProgressObserver() = default;
  // Never fails and never blocks.
  virtual void report(const SyncProgress& progress) const = 0;
};

class NoSyncProgress final : public SyncProgressObserver {
 public:
  void report(const SyncProgress&) const override {}
};

class ProgressNotifier final : public SyncProgressObserver {
 public:
  // Milliseconds since the notifier's time origin.
  using Clock = std::function<uint64_t()>;

  // Reports within one phase closer than this to the last one sent are dropped.
  static constexpr uint64_t kMinIntervalMs = 200;

  // `out` is a copy of the outgoing queue's sender taken when the sync starts. Tests pass a
  // clock of their own; everyone else uses now_ms.
  explicit ProgressNotifier(rpc::Outgoing out, Clock clock = &ProgressNotifier::now_ms);

  void report(const SyncProgress& progress) const override;

  // Milliseconds elapsed since a process-wide monotonic origin, fixed on first use and shared by
  // every notifier.
  static uint64_t now_ms();

 private:
  static constexpr uint64_t kNeverSent = std::numeric_limits<uint64_t>::max();
  static constexpr uint8_t kNoPhase = 255;

  rpc::Outgoing out_;  // copied per report: a sender copy serves one thread at a time
  Clock clock_;
  mutable std::atomic<uint64_t> last_sent_ms_{kNeverSent};
  mutable std::atomic<uint8_t> last_phase_{kNoPhase};
};

}  // namespace config_sync::engine::progress

// Progress reports and cancellation of a marketplace install.
//
// An install reports every step to an InstallObserver (the methods layer turns the events into
// `plugin.installProgress` notifications; background updates use NoProgress) and asks the same
// observer whether it should stop. A DownloadReport is the per-install reporter the download
// code writes to: it remembers which source and which attempt is running and stamps them onto
// every event.
//
// Cancellation: a CancelToken is a shared flag, false when made, true once the install should
// stop (it never goes back). The token of the install that is running sits in one process-wide
// slot with its own mutex, so `market.cancelInstall` can reach it without the application-state
// lock that the install holds for its whole run. Arming a new token replaces the old one: only
// the latest install can be cancelled that way.
//
// An install that gives up because of a cancellation fails with kCancelledText; is_cancelled
// tells that failure from the others.
//
// Thread safety: the slot functions and CancelToken may be used from any thread. An observer
// and a DownloadReport belong to the thread running the install.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace plugins::progress {

inline constexpr std::string_view kCancelledText = "PLUGIN_CANCELLED: the install was cancelled";

// The phases in the order an install passes them.
enum class InstallPhase { Resolve, Download, Verify, Install, Enable };

// "resolve", "download", "verify", "install", "enable".
const char* phase_word(InstallPhase phase);

// A download source that was tried and failed.
struct TriedMirror {
  std::string source;
  std::string url;
  std::optional<std::string> error;

  bool operator==(const TriedMirror&) const = default;
};

// One progress event.
struct InstallProgress {
  std::string plugin_id;
  std::string version;
  std::vector<TriedMirror> tried;     // failed sources, oldest first
  std::optional<std::string> source;  // label of the source in use
  std::optional<std::string> error;   // the failure being reported
  uint64_t received_bytes = 0;
  uint64_t total_bytes = 0;  // 0: size unknown
  uint32_t attempt = 0;
  uint32_t attempts = 0;
  InstallPhase phase = InstallPhase::Resolve;

  // An event of `phase` with nothing else set.
  static InstallProgress phase_event(std::string_view plugin_id, std::string_view version,
                                     InstallPhase phase);

  bool operator==(const InstallProgress&) const = default;
};

class InstallObserver {
 public:
  virtual ~InstallObserver() = default;
  virtual void progress(InstallProgress event) = 0;
  // True once the install should stop.
  virtual bool cancelled() = 0;
};

// Drops every event; never asks to stop.
class NoProgress final : public InstallObserver {
 public:
  void progress(InstallProgress) override {}
  bool cancelled() override { return false; }
};

// The reporter of one install. Holds a reference to the observer, which must outlive it.
class DownloadReport {
 public:
  DownloadReport(InstallObserver& observer, std::string plugin_id, std::string version);

  // The source and attempt numbers stamped onto the following events.
  void set_source(std::optional<std::string> source) { source_ = std::move(source); }
  void set_attempt(uint32_t attempt, uint32_t attempts) {
    attempt_ = attempt;
    attempts_ = attempts;
  }
  const std::optional<std::string>& source() const { return source_; }
  uint32_t attempt() const { return attempt_; }
  uint32_t attempts() const { return attempts_; }

  // An event of `phase`.
  void phase(InstallPhase phase);
  // A "download" event with the two counts (callers pass total >= received).
  void bytes(uint64_t received, uint64_t total);
  // A "download" event with the tried sources and the error's outermost text; counts 0.
  void failed(std::vector<TriedMirror> tried, const Error& error);

  bool cancelled() { return observer_.cancelled(); }
  InstallObserver& observer() { return observer_; }

 private:
  InstallProgress base(InstallPhase phase) const;

  InstallObserver& observer_;
  std::string plugin_id_;
  std::string version_;
  std::optional<std::string> source_;
  uint32_t attempt_ = 0;
  uint32_t attempts_ = 0;
};

// A shared flag; copies share it.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() { flag_->store(true, std::memory_order_seq_cst); }
  bool is_cancelled() const { return flag_->load(std::memory_order_seq_cst); }
  bool operator==(const CancelToken& o) const { return flag_ == o.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Puts `token` into the process-wide slot, releasing the token that was there.
void arm_active_cancel(const CancelToken& token);
// Empties the slot.
void disarm_active_cancel();
// Sets the armed token when there is one (it stays armed); whether one was armed.
bool cancel_active_install();

// True when the outermost failure carries the code "PLUGIN_CANCELLED" (cancelled_error's); a
// failure wrapped under another text is not a cancellation.
bool is_cancelled(const Error& error);

// The error an install fails with when it is asked to stop.
Error cancelled_error();

}  // namespace plugins::progress

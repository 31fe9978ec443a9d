#include "plugins/progress.h"

#include <mutex>

namespace plugins::progress {

namespace {

struct ActiveSlot {
  std::mutex mu;
  std::optional<CancelToken> token;
};

ActiveSlot& active_slot() {
  static ActiveSlot* slot = new ActiveSlot();  // never destroyed: reachable until _exit
  return *slot;
}

}  // namespace

const char* phase_word(InstallPhase phase) {
  switch (phase) {
    case InstallPhase::Resolve: return "resolve";
    case InstallPhase::Download: return "download";
    case InstallPhase::Verify: return "verify";
    case InstallPhase::Install: return "install";
    case InstallPhase::Enable: return "enable";
  }
  return "resolve";
}

InstallProgress InstallProgress::phase_event(std::string_view plugin_id, std::string_view version,
                                             InstallPhase phase) {
  InstallProgress event;
  event.plugin_id = std::string(plugin_id);
  event.version = std::string(version);
  event.phase = phase;
  return event;
}

DownloadReport::DownloadReport(InstallObserver& observer, std::string plugin_id,
                               std::string version)
    : observer_(observer), plugin_id_(std::move(plugin_id)), version_(std::move(version)) {}

InstallProgress DownloadReport::base(InstallPhase phase) const {
  InstallProgress event = InstallProgress::phase_event(plugin_id_, version_, phase);
  event.source = source_;
  event.attempt = attempt_;
  event.attempts = attempts_;
  return event;
}

void DownloadReport::phase(InstallPhase phase) { observer_.progress(base(phase)); }

void DownloadReport::bytes(uint64_t received, uint64_t total) {
  InstallProgress event = base(InstallPhase::Download);
  event.received_bytes = received;
  event.total_bytes = total;
  observer_.progress(std::move(event));
}

void DownloadReport::failed(std::vector<TriedMirror> tried, const Error& error) {
  InstallProgress event = base(InstallPhase::Download);
  event.tried = std::move(tried);
  event.error = error.message;
  observer_.progress(std::move(event));
}

void arm_active_cancel(const CancelToken& token) {
  ActiveSlot& slot = active_slot();
  std::lock_guard lock(slot.mu);
  slot.token = token;
}

void disarm_active_cancel() {
  ActiveSlot& slot = active_slot();
  std::lock_guard lock(slot.mu);
  slot.token.reset();
}

bool cancel_active_install() {
  ActiveSlot& slot = active_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.token) return false;
  slot.token->cancel();
  return true;
}

bool is_cancelled(const Error& error) { return error.code == "PLUGIN_CANCELLED"; }

Error cancelled_error() { return err_coded("PLUGIN_CANCELLED", std::string(kCancelledText)); }

}  // namespace plugins::progress

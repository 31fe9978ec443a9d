#include "sessions/startup.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "sessions/settle.h"
#include "timestamps.h"
#include "transcripts/files.h"
#include "transcripts/lookups.h"
#include "transcripts/side_files.h"

namespace sessions {
namespace {

constexpr std::string_view kPassNs = "sessions";
constexpr std::string_view kPassKey = "repliesSettledAt";
// File times may trail the clock a little; a transcript written just before the previous pass
// began is looked at again rather than missed.
constexpr int64_t kFileClockSlackMs = 5000;

// When the previous pass began; none when it never completed (or its value is unreadable).
std::optional<int64_t> previous_pass(db::model::Database& db) {
  auto stored = db.kv_get(kPassNs, kPassKey);
  if (!stored || !*stored || !(*stored)->is_number_integer()) return std::nullopt;
  return (*stored)->get<int64_t>();
}

// Whether the transcript may have changed since `since`; true when that cannot be told.
bool written_since(db::model::Database& db, std::string_view session_id, int64_t since) {
  auto path = transcripts::path_for(db.root, session_id, ".jsonl");
  if (!path) return true;
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return true;
  const int64_t mtime_ms =
      int64_t(st.st_mtim.tv_sec) * 1000 + int64_t(st.st_mtim.tv_nsec) / 1000000;
  return mtime_ms + kFileClockSlackMs >= since;
}

}  // namespace

Result<StartupReplies> recover_replies_at_startup(db::model::Database& db) {
  const int64_t began = db::now_ms();
  StartupReplies out;
  auto recovered = recover_inflight_messages_at_startup(db);
  if (!recovered) return fail(std::move(recovered.error()));
  out.recovered = recovered->size();

  auto ids = transcripts::list_transcript_sessions(db.root);
  if (!ids) return fail(std::move(ids.error()));
  const std::optional<int64_t> since = previous_pass(db);
  bool complete = true;
  for (const auto& id : *ids) {
    if (since && !written_since(db, id, *since)) continue;
    // A checkpoint still here is one recovery left for a completed turn: its reply waits for
    // the next recovery with force, which stores it as "complete".
    auto checkpoint = transcripts::read_inflight(db.root, id);
    std::optional<std::string> keep;
    if (checkpoint && *checkpoint) keep = (*checkpoint)->message.id;
    auto settled = checkpoint ? settle_streaming_replies(db, id, keep)
                              : Result<size_t>(fail(std::move(checkpoint.error())));
    if (!settled) {
      spdlog::warn("streaming reply settlement failed session_id={} error={}", id,
                   settled.error().message);
      complete = false;
      continue;
    }
    out.settled += *settled;
  }
  if (complete) {
    if (auto s = db.kv_set(kPassNs, kPassKey, nlohmann::json(began)); !s) {
      spdlog::warn("streaming reply settlement time not stored error={}", s.error().message);
    }
  }
  return out;
}

}  // namespace sessions

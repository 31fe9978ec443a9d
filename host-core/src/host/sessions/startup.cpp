#include "sessions/startup.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sessions/settle.h"
#include "sessions/streaming_notes.h"
#include "sessions/transcript_follow.h"
#include "transcripts/lookups.h"
#include "transcripts/side_files.h"

namespace sessions {
namespace {

constexpr std::string_view kPassNs = "sessions";
constexpr std::string_view kNotesKeptKey = "streamingNotesKept";
// Stored by hosts that kept no notes: the start time of their last pass.
constexpr std::string_view kRetiredPassKey = "repliesSettledAt";

// Why every transcript must be looked at; none when the notes cover every streaming write.
std::optional<std::string> why_every_transcript(db::model::Database& db) {
  auto kept = db.kv_get_text(kPassNs, kNotesKeptKey);
  if (!kept) return "notes marker unreadable: " + kept.error().message;
  if (!*kept) return std::string("no notes kept yet");
  if (**kept != "true") return "notes marker holds " + **kept;
  auto retired = db.kv_get_text(kPassNs, kRetiredPassKey);
  if (!retired) return "retired pass time unreadable: " + retired.error().message;
  if (*retired) return std::string("a host without notes ran");
  return std::nullopt;
}

std::vector<std::string> sorted_union(const std::vector<std::string>& a,
                                      const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

}  // namespace

Result<StartupReplies> recover_replies_at_startup(db::model::Database& db) {
  StartupReplies out;
  auto checkpoints = transcripts::list_inflight_sessions(db.root);
  if (!checkpoints) return fail(std::move(checkpoints.error()));
  out.recovered = recover_inflight_messages_at_startup(db, *checkpoints).size();

  std::optional<std::string> every = why_every_transcript(db);
  std::vector<std::string> noted;
  if (auto n = noted_streaming_sessions(db); n) {
    noted = std::move(*n);
  } else if (!every) {
    every = "notes unreadable: " + n.error().message;
  }
  // The sessions a stopped host was writing, whose lines may lack the index rows it never
  // committed: those with a checkpoint or a note. (Every other session is left to the check of
  // every transcript after the start, transcript_check.h.)
  const std::vector<std::string> writing = sorted_union(*checkpoints, noted);
  std::vector<std::string> base;
  if (every) {
    spdlog::info("looking at every transcript for replies left streaming reason={}", *every);
    auto ids = transcripts::list_transcript_sessions(db.root);
    if (!ids) return fail(std::move(ids.error()));
    base = sorted_union(*ids, *checkpoints);
    out.every_transcript = true;
  } else {
    base = std::move(*checkpoints);
  }
  const std::vector<std::string> ids = sorted_union(base, noted);
  const std::set<std::string, std::less<>> noted_set(noted.begin(), noted.end());

  // Their lines whose index rows never committed get them before anything reads the rows.
  for (const auto& id : writing) {
    auto followed = follow_transcript(db, id, true);
    if (!followed) {
      spdlog::warn("transcript not followed at start session_id={} error={}", id,
                   followed.error().message);
    } else if (followed->changed) {
      out.followed.push_back(id);
    }
  }

  bool all_noted = true;  // every session left unfinished has its note
  for (const auto& id : ids) {
    ++out.examined;
    // A checkpoint still here is one recovery left for a completed turn: its reply waits for
    // the next recovery with force, which stores it as "complete".
    auto checkpoint = transcripts::read_inflight(db.root, id);
    std::optional<std::string> keep;
    if (checkpoint && *checkpoint) keep = (*checkpoint)->message.id;
    auto settled = checkpoint ? settle_streaming_replies(db, id, keep)
                              : Result<size_t>(fail(std::move(checkpoint.error())));
    if (settled) out.settled += *settled;
    const bool finished = settled && !keep;
    if (!settled) {
      spdlog::warn("streaming reply settlement failed session_id={} error={}", id,
                   settled.error().message);
    }
    if (finished && noted_set.contains(id)) {
      if (auto s = clear_streaming_note(db, id); !s) {
        spdlog::warn("streaming note not removed session_id={} error={}", id, s.error().message);
      }
    } else if (!finished && !noted_set.contains(id)) {
      if (auto s = note_streaming_session(db, id); !s) {
        spdlog::warn("streaming note not stored session_id={} error={}", id, s.error().message);
        all_noted = false;
      }
    }
  }

  if (every && all_noted) {
    Status marked = db.kv_set(kPassNs, kNotesKeptKey, nlohmann::json(true));
    if (marked) marked = db.kv_delete(kPassNs, kRetiredPassKey);
    if (!marked) {
      spdlog::warn("streaming notes marker not stored error={}", marked.error().message);
    }
  }
  return out;
}

}  // namespace sessions

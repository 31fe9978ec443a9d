#include "app/transcript_check.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "app/state.h"
#include "db/sessions.h"
#include "runtime/thread.h"
#include "db/messages.h"
#include "sessions/transcript_follow.h"

namespace state {

void TranscriptChecks::post(const std::string& session_id, bool rescan) {
  {
    std::lock_guard held(mu_);
    auto [it, added] = waiting_.try_emplace(session_id, rescan);
    if (!added) {
      it->second = it->second || rescan;
      return;
    }
    order_.push_back(session_id);
  }
  cv_.notify_one();
}

TranscriptCheck TranscriptChecks::take() {
  std::unique_lock held(mu_);
  cv_.wait(held, [&] { return !order_.empty(); });
  return pop_locked();
}

std::optional<TranscriptCheck> TranscriptChecks::try_take() {
  std::lock_guard held(mu_);
  if (order_.empty()) return std::nullopt;
  return pop_locked();
}

TranscriptCheck TranscriptChecks::pop_locked() {
  TranscriptCheck next{.session_id = std::move(order_.front())};
  order_.pop_front();
  auto it = waiting_.find(next.session_id);
  next.rescan = it->second;
  waiting_.erase(it);
  return next;
}

void scan_transcripts_loop(SharedStateHandle state, rpc::Outgoing) {
  // A start is answered first; the pass then shares the machine with the requests that follow.
  state->wait_for_handshake();
  const std::filesystem::path root = state->lock()->db.root;
  runtime::lower_current_thread_priority();
  TranscriptChecks& checks = state->transcript_checks();
  const auto started = runtime::Clock::now();

  size_t looked = 0, handed = 0;
  // The ids alone, newest first: the rows' counts are read again after each scan.
  auto ids = state->read_snapshot([](db::Connection& conn) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    TRY(db::sessions::for_each_summary_row(conn, 0, std::nullopt,
                                           [&](const db::Statement& row) -> Status {
                                             ids.emplace_back(row.column_text(0));
                                             return {};
                                           }));
    return ids;
  });
  if (!ids) spdlog::warn("transcript check: sessions not listed error={}", ids.error().message);
  for (const std::string& id : ids ? *ids : std::vector<std::string>{}) {
    runtime::check_current();
    // The row's count and the index's ids, read once the file is scanned.
    auto indexed = [&]() -> Result<std::optional<sessions::IndexIds>> {
      return state->read_snapshot(
          [&](db::Connection& conn) -> Result<std::optional<sessions::IndexIds>> {
            std::optional<sessions::IndexIds> index;
            TRY(db::sessions::summary_row(conn, id, [&](const db::Statement& row) -> Status {
              index = sessions::IndexIds{.count = row.column_int64(2), .ids = {}};  // last_seq
              return {};
            }));
            if (!index) return index;
            auto ids = db::messages::session_ids(conn, id);
            if (!ids) return fail(std::move(ids.error()));
            index->ids = std::move(*ids);
            return index;
          });
    };
    auto suspect = sessions::follow_transcript_needed(root, id, indexed);
    ++looked;
    if (!suspect) {
      spdlog::warn("transcript check: transcript not read session_id={} error={}", id,
                   suspect.error().message);
      continue;
    }
    if (*suspect) {
      checks.post(id, true);
      ++handed;
    }
  }
  spdlog::info(
      "transcript check done sessions={} handed_over={} ms={}", looked, handed,
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - started)
          .count());
}

void settle_transcripts_loop(SharedStateHandle state, rpc::Outgoing out) {
  TranscriptChecks& checks = state->transcript_checks();
  for (;;) {
    const TranscriptCheck next = checks.take();
    auto st = state->lock();
    const std::string& id = next.session_id;
    auto settled = next.rescan ? sessions::follow_transcript_rescanned(st->db, out, id)
                               : sessions::follow_transcript(st->db, out, id, true);
    if (!settled) {
      spdlog::warn("transcript check: session not settled session_id={} error={}", id,
                   settled.error().message);
    } else if (settled->changed) {
      st->note_transcript_followed(id);
    }
  }
}

}  // namespace state

#include "app/transcript_check.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "app/state.h"
#include "db/sessions.h"
#include "runtime/thread.h"
#include "sessions/recovery.h"

namespace state {

void TranscriptChecks::post(const std::string& session_id) {
  {
    std::lock_guard held(mu_);
    if (!waiting_.insert(session_id).second) return;
    order_.push_back(session_id);
  }
  cv_.notify_one();
}

std::optional<std::string> TranscriptChecks::take(std::optional<runtime::TimePoint> until) {
  std::unique_lock held(mu_);
  if (!cv_.wait_until(held, until, [&] { return !order_.empty(); })) return std::nullopt;
  std::string id = std::move(order_.front());
  order_.pop_front();
  waiting_.erase(id);
  return id;
}

namespace {

// Settles one session under the lock, held for it alone; `rescan` for one whose whole file was
// scanned and found short. True when its row changed.
bool settle(SharedState& shared, rpc::Outgoing& out, const std::string& id, bool rescan) {
  auto st = shared.lock();
  auto settled = rescan ? sessions::settle_lost_transcript_lines_rescanned(st->db, out, id)
                        : sessions::settle_lost_transcript_lines(st->db, out, id);
  if (!settled) {
    spdlog::warn("transcript check: session not settled session_id={} error={}", id,
                 settled.error().message);
    return false;
  }
  return *settled;
}

// Settles what requests handed over meanwhile, without waiting for more.
size_t settle_handed_over(SharedState& shared, rpc::Outgoing& out, TranscriptChecks& checks) {
  size_t settled = 0;
  while (auto id = checks.take(runtime::Clock::now())) settled += settle(shared, out, *id, false);
  return settled;
}

}  // namespace

void check_transcripts_loop(SharedStateHandle state, rpc::Outgoing out) {
  // A start is answered first; the check then shares the machine with the requests that follow.
  state->wait_for_handshake();
  runtime::lower_current_thread_priority();
  TranscriptChecks& checks = state->transcript_checks();
  const auto started = runtime::Clock::now();
  const std::filesystem::path root = state->lock()->db.root;

  size_t looked = 0, settled = 0;
  {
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
      settled += settle_handed_over(*state, out, checks);
      runtime::check_current();
      auto counted = [&]() -> Result<std::optional<int64_t>> {
        return state->read_snapshot([&](db::Connection& conn) -> Result<std::optional<int64_t>> {
          std::optional<int64_t> count;
          TRY(db::sessions::summary_row(conn, id, [&](const db::Statement& row) -> Status {
            count = row.column_int64(2);  // last_seq: the row's messageCount
            return {};
          }));
          return count;
        });
      };
      auto suspect = sessions::transcript_may_have_lost_lines(root, id, counted);
      ++looked;
      if (!suspect) {
        spdlog::warn("transcript check: transcript not read session_id={} error={}", id,
                     suspect.error().message);
        continue;
      }
      if (*suspect) settled += settle(*state, out, id, true);
    }
  }
  settled += settle_handed_over(*state, out, checks);
  spdlog::info(
      "transcript check done sessions={} settled={} ms={}", looked, settled,
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::Clock::now() - started)
          .count());
  for (;;) {
    if (auto id = checks.take(std::nullopt)) settle(*state, out, *id, false);
  }
}

}  // namespace state

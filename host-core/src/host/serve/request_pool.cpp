#include "serve/request_pool.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "runtime/cancel.h"

namespace rpc {

RequestPool::RequestPool(Outgoing out, PoolOptions options)
    : out_(std::move(out)),
      free_(options.slots),
      writer_delay_(options.writer_delay),
      slot_out_(options.slots == 0 ? 1 : options.slots, out_),
      answer_out_(options.answer_threads == 0 ? 1 : options.answer_threads, out_),
      slots_({.threads = slot_out_.size(),
              .name = "tarn-rpc",
              .stall = options.stall,
              .before_sleep = [this] { wake_writer(false); },
              .on_watch = [this] { wake_writer(true); }}),
      answers_({.threads = answer_out_.size(),
                .name = "tarn-rpc-answer",
                .stall = options.stall,
                .before_sleep = [this] { wake_writer(false); },
                .on_watch = [this] { wake_writer(true); }}) {}

RequestPool::~RequestPool() { stop(); }

Admission RequestPool::reserve(Lane lane) {
  std::lock_guard lk(mu_);
  if (closed_) return Admission::kClosed;
  if (lane == Lane::kSlot) {
    if (free_ == 0) return Admission::kNoSlot;
    --free_;
  }
  ++in_flight_;
  return Admission::kAdmitted;
}

void RequestPool::start(Lane lane, PoolJob job) {
  const bool slot = lane == Lane::kSlot;
  std::vector<Outgoing>& outs = slot ? slot_out_ : answer_out_;
  auto run = [this, slot, &outs, job = std::move(job)](size_t thread) mutable {
    std::string line;
    try {
      line = job(outs[thread]);
    } catch (const runtime::Cancelled& c) {
      spdlog::error("RPC request task failed error={}", c.what());
    } catch (const std::exception& e) {
      spdlog::error("RPC request task failed error={}", e.what());
    } catch (...) {
      spdlog::error("RPC request task failed error=unknown exception");
    }
    job = nullptr;  // the request's captures go before its slot does
    finish(std::move(line), slot);
  };
  (slot ? slots_ : answers_).submit(std::move(run));
}

bool RequestPool::answer(std::string line) {
  runtime::QueueWake wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    wake = out_.enqueue(std::move(line));  // dropped silently when the writer is gone
  }
  wake.issue();
  return true;
}

void RequestPool::finish(std::string line, bool slot) {
  const bool more = writer_delay_ > runtime::Clock::duration::zero() &&
                    (slot ? slots_ : answers_).has_queued();
  const runtime::TimePoint now = runtime::Clock::now();
  runtime::QueueWake wake;
  bool idle;
  {
    std::lock_guard lk(mu_);
    if (!line.empty()) wake = out_.enqueue(std::move(line));
    if (slot) ++free_;
    idle = --in_flight_ == 0 && closed_;
    if (wake) {
      if (!more || idle) {
        owed_wake_ = {};  // this wake-up covers it
      } else if (!owed_wake_) {
        owed_wake_ = std::move(wake);  // this thread runs another job first
        owed_since_ = now;
      } else if (now - owed_since_ < writer_delay_) {
        wake = {};  // one is owed already
      } else {
        owed_wake_ = {};
      }
    }
  }
  wake.issue();
  if (idle) idle_cv_.notify_all();
}

void RequestPool::wake_writer(bool only_if_due) {
  runtime::QueueWake wake;
  {
    std::lock_guard lk(mu_);
    if (!owed_wake_) return;
    if (only_if_due && runtime::Clock::now() - owed_since_ < writer_delay_) return;
    wake = std::move(owed_wake_);
  }
  wake.issue();
}

void RequestPool::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
}

bool RequestPool::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void RequestPool::wait_idle() {
  std::unique_lock lk(mu_);
  idle_cv_.wait(lk, [&] { return in_flight_ == 0; }, nullptr);
}

void RequestPool::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    closed_ = true;
  }
  slots_.stop();
  answers_.stop();
  wake_writer(false);
  std::lock_guard lk(mu_);
  slot_out_.clear();
  answer_out_.clear();
  out_.reset();
}

size_t RequestPool::free_slots() const {
  std::lock_guard lk(mu_);
  return free_;
}

}  // namespace rpc

#include "serve/request_pool.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "runtime/cancel.h"

namespace rpc {

RequestPool::RequestPool(Outgoing out, PoolOptions options)
    : out_(std::move(out)),
      free_(options.slots),
      slot_out_(options.slots == 0 ? 1 : options.slots, out_),
      answer_out_(options.answer_threads == 0 ? 1 : options.answer_threads, out_),
      slots_({.threads = slot_out_.size(), .name = "tarn-rpc", .stall = options.stall}),
      answers_({.threads = answer_out_.size(), .name = "tarn-rpc-answer", .stall = options.stall}) {}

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
  runtime::QueueWake wake;
  bool idle;
  {
    std::lock_guard lk(mu_);
    if (!line.empty()) wake = out_.enqueue(std::move(line));
    if (slot) ++free_;
    idle = --in_flight_ == 0 && closed_;
  }
  wake.issue();
  if (idle) idle_cv_.notify_all();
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

#include "serve/request_pool.h"

#include <string>

#include "runtime/thread.h"

namespace rpc {

RequestPool::RequestPool(Outgoing out, size_t slots, size_t answer_threads)
    : out_(std::move(out)) {
  slots_.reserve(slots);
  for (size_t i = 0; i < slots; ++i) slots_.push_back(std::make_unique<Slot>());
  // Hand out low slots first; the order is irrelevant to correctness.
  for (size_t i = slots; i-- > 0;) free_.push_back(i);
  for (size_t i = 0; i < slots; ++i) slots_[i]->thread = std::thread([this, i] { slot_main(i); });
  for (size_t i = 0; i < answer_threads; ++i)
    answer_threads_.emplace_back([this] { answer_main(); });
}

RequestPool::~RequestPool() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (auto& s : slots_) s->cv.notify_all();
    answers_cv_.notify_all();
  }
  for (auto& s : slots_) s->thread.join();
  for (auto& t : answer_threads_) t.join();
}

bool RequestPool::try_start(PoolJob job) {
  std::lock_guard lk(mu_);
  if (free_.empty()) return false;
  size_t i = free_.back();
  free_.pop_back();
  slots_[i]->job.emplace(std::move(job));
  slots_[i]->cv.notify_one();
  return true;
}

void RequestPool::start_answer(PoolJob job) {
  std::lock_guard lk(mu_);
  answers_.push_back(std::move(job));
  answers_cv_.notify_one();
}

size_t RequestPool::free_slots() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

void RequestPool::finish(std::string line, std::optional<size_t> slot) {
  std::lock_guard lk(mu_);
  out_.send(std::move(line));  // dropped silently when the writer is gone
  if (slot) free_.push_back(*slot);
}

void RequestPool::slot_main(size_t index) {
  runtime::set_current_thread_name("tarn-rpc-" + std::to_string(index));
  Slot& slot = *slots_[index];
  // Slot threads run without a request context of their own; each job installs its own.
  runtime::CtxScope none(nullptr);
  for (;;) {
    PoolJob job;
    {
      std::unique_lock lk(mu_);
      slot.cv.wait(lk, [&] { return slot.job.has_value() || stopping_; });
      if (!slot.job) return;
      job = std::move(*slot.job);
      slot.job.reset();
    }
    finish(job.run(), index);
    if (job.after) job.after();
  }
}

void RequestPool::answer_main() {
  runtime::set_current_thread_name("tarn-rpc-answer");
  runtime::CtxScope none(nullptr);
  for (;;) {
    PoolJob job;
    {
      std::unique_lock lk(mu_);
      answers_cv_.wait(lk, [&] { return !answers_.empty() || stopping_; });
      if (answers_.empty()) return;
      job = std::move(answers_.front());
      answers_.pop_front();
    }
    finish(job.run(), std::nullopt);
    if (job.after) job.after();
  }
}

}  // namespace rpc

// The request threads: a fixed set of slot threads (one per request slot) and a small answer
// lane.
//
// A request that finds no free slot is refused by the caller at once; nothing waits for a slot.
// The answer lane runs the methods that deliver the desktop's answers to requests already
// waiting in slots; it takes no slot and never refuses, so those answers always get through.
//
// Each job returns the response line. The pool queues that line and frees the slot under one
// lock that try_start also takes, so once the line is in the outgoing queue the slot is free as
// far as any later try_start can see; the job's `after` step runs afterwards.
//
// Thread safety: try_start and start_answer are called by one thread (the serve loop); the
// destructor must run only after every started job has finished.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/condvar.h"
#include "serve/outgoing.h"

namespace rpc {

inline constexpr size_t kRequestSlots = 32;
inline constexpr size_t kAnswerThreads = 4;

struct PoolJob {
  std::function<std::string()> run;  // the request; returns its response line
  std::function<void()> after;       // runs once the line is queued and the slot is free
};

class RequestPool {
 public:
  RequestPool(Outgoing out, size_t slots = kRequestSlots, size_t answer_threads = kAnswerThreads);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Runs the job on a free slot thread; false (job not run) when every slot is busy.
  bool try_start(PoolJob job);
  // Runs the job on the answer lane, queued behind earlier answers if its threads are busy.
  void start_answer(PoolJob job);

  size_t free_slots() const;

 private:
  struct Slot {
    std::optional<PoolJob> job;
    runtime::CondVar cv;
    std::thread thread;
  };
  void slot_main(size_t index);
  void answer_main();
  void finish(std::string line, std::optional<size_t> slot);

  Outgoing out_;
  mutable std::mutex mu_;  // guards every Slot::job, free_, answers_, stopping_, and out_
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<size_t> free_;
  std::deque<PoolJob> answers_;
  runtime::CondVar answers_cv_;
  std::vector<std::thread> answer_threads_;
  bool stopping_ = false;
};

}  // namespace rpc

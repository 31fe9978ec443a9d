// Request admission and the request threads.
//
// The reader thread admits each request itself: reserve() takes one of 32 request slots without
// waiting (kNoSlot when none is free: the caller answers -32029 at once), and start() hands the
// request to the 32 request threads, where admitted requests wait in one FIFO run queue. The
// threads keep about one of themselves runnable and hand off when a request sleeps in a kit
// wait (runtime/scheduler.h). The answer lane runs the methods that deliver the desktop's
// answers to requests already waiting in slots; it takes no slot and never refuses, so those
// answers always get through.
//
// Each job returns its response line. The pool queues that line and frees the slot under the
// admission mutex, which reserve() also takes, so once the line is in the outgoing queue the slot
// is free as far as any later admission can see. The writer is woken after that mutex is
// released; while the finishing thread goes straight on to another queued job, that wake-up
// waits (at most `writer_delay`, or until the thread sleeps, or about one watchdog period when
// the next job runs long), so the answers of a burst leave in one write and a request thread
// does not pay a wake-up per answer.
//
// Shutdown: close() stops admission (reserve() then says kClosed and answer() drops its line:
// input that arrives after shutdown began is not read); wait_idle() waits until every admitted
// request has queued its line; stop() ends the threads and drops every copy of the outgoing
// queue that the pool holds, so the queue can close.
//
// Thread safety: every member is thread-safe; the reader thread admits, the serve loop shuts down.
// A job runs with its thread's own copy of the outgoing queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/condvar.h"
#include "runtime/scheduler.h"
#include "common/outgoing.h"

namespace rpc {

inline constexpr size_t kRequestSlots = 32;
inline constexpr size_t kAnswerThreads = 4;

// One request's work; returns its response line (empty: nothing to queue).
using PoolJob = std::move_only_function<std::string(Outgoing& out)>;

enum class Lane {
  kSlot,    // takes one of the request slots
  kAnswer,  // the answer lane: no slot, never refused
};

enum class Admission { kAdmitted, kNoSlot, kClosed };

struct PoolOptions {
  size_t slots = kRequestSlots;  // also the number of request threads
  size_t answer_threads = kAnswerThreads;
  // How long queued work may wait without any job starting before one more thread is woken.
  runtime::Clock::duration stall = std::chrono::milliseconds(1);
  // How long the writer's wake-up may wait while the thread that queued an answer has more
  // queued jobs to run (zero: wake it at once). Short: a client that keeps a fixed number of
  // requests outstanding sends its next ones only once answers reach it, so answers held back
  // longer than a few requests' work leave the request threads without work.
  runtime::Clock::duration writer_delay = std::chrono::microseconds(25);
};

class RequestPool {
 public:
  explicit RequestPool(Outgoing out, PoolOptions options = {});
  ~RequestPool();  // stop()
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Admits one request on `lane`; never waits. After kAdmitted the caller must start() exactly
  // one job on the same lane.
  Admission reserve(Lane lane);
  void start(Lane lane, PoolJob job);

  // Queues a line at once (a parse error, an over-long line, a refusal). False (line dropped)
  // after close().
  bool answer(std::string line);

  void close();
  bool closed() const;
  // Waits until every admitted request has queued its line. Call after close().
  void wait_idle();
  // Lets queued jobs run, ends the threads and drops the pool's copies of the outgoing queue.
  // Idempotent; call after wait_idle().
  void stop();

  size_t free_slots() const;

 private:
  void finish(std::string line, bool slot);
  // Issues the writer's wake-up put off by finish(): always, or only once it has waited
  // writer_delay_.
  void wake_writer(bool only_if_due);

  mutable std::mutex mu_;  // the admission mutex: guards every field below but the threads
  Outgoing out_;
  size_t free_;
  size_t in_flight_ = 0;  // admitted and not yet finished, on both lanes
  bool closed_ = false;
  bool stopped_ = false;
  const runtime::Clock::duration writer_delay_;
  runtime::QueueWake owed_wake_;  // put off by finish()
  runtime::TimePoint owed_since_{};
  runtime::CondVar idle_cv_;
  // One copy of the outgoing queue per thread, for its jobs' notifications.
  std::vector<Outgoing> slot_out_;
  std::vector<Outgoing> answer_out_;
  runtime::Scheduler slots_;
  runtime::Scheduler answers_;
};

}  // namespace rpc

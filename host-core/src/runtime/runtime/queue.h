// Unbounded multi-sender, single-receiver queue (FIFO).
//
//   auto [tx, rx] = runtime::make_queue<Event>();
//   auto tx2 = tx;                 // senders are copyable
//   tx.send(e);                    // false once the receiver is gone
//   while (auto e = rx.recv()) ... // nullopt once every sender is gone and the queue is drained
//
// The queue closes for the receiver when the last sender copy is dropped (or reset()). Values
// already queued are still delivered. Dropping (or close()-ing) the receiver makes every later
// send() return false and discards what was queued.
//
// The receiver is woken after the queue's mutex is released. A sender that must queue a value
// under a lock of its own (so that the value and some other change of its own appear together)
// uses enqueue() under that lock and issues the returned QueueWake after releasing it.
//
// Thread safety: sender objects are used by one thread each (copy them to share; copying one
// sender from several threads at once is fine while nobody assigns or resets it); the receiver
// by one thread at a time. Waits honour the request context.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/condvar.h"
#include "runtime/oneshot.h"  // RecvError

namespace runtime {

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  CondVar cv;
  std::deque<T> items;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

// The wake-up owed to a queue's receiver after QueueSender::enqueue(). It keeps the queue's
// state alive until issued, so it may be issued after the sender itself is gone.
class QueueWake {
 public:
  QueueWake() = default;
  explicit QueueWake(std::shared_ptr<CondVar> cv) : cv_(std::move(cv)) {}
  // True when a value was queued (and a wake-up is owed).
  explicit operator bool() const { return cv_ != nullptr; }
  void issue() {
    if (cv_) std::exchange(cv_, nullptr)->notify_one();
  }

 private:
  std::shared_ptr<CondVar> cv_;
};

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
  QueueSender& operator=(const QueueSender& o) {
    if (this != &o) {
      reset();
      s_ = o.s_;
      attach();
    }
    return *this;
  }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueSender() { reset(); }

  // Queues the value. False (value dropped) when the receiver is gone or this sender is empty.
  bool send(T value) {
    QueueWake wake = enqueue(std::move(value));
    if (!wake) return false;
    wake.issue();
    return true;
  }
  // Queues the value without waking the receiver and returns the wake-up to issue once the
  // caller's own locks are released; an empty one (value dropped) as for send().
  [[nodiscard]] QueueWake enqueue(T value) {
    if (!s_) return {};
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return {};
      s_->items.push_back(std::move(value));
    }
    return QueueWake(std::shared_ptr<CondVar>(s_, &s_->cv));
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->receiver_alive;
  }
  bool is_closed() const { return !receiver_alive(); }
  // Drops this copy (the queue closes when it was the last one).
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // Waits for the next value; nullopt when every sender is gone and the queue is drained.
  // Throws Cancelled when the context ends first (nothing is lost).
  std::optional<T> recv(const RequestCtx* ctx = current_ctx()) {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait(
        lk, [&] { return !s_->items.empty() || s_->senders == 0; }, ctx);
    return pop_locked();
  }
  // As recv(), giving up at `until` (kTimedOut); kClosed when closed and drained.
  std::expected<T, RecvError> recv_until(TimePoint until, const RequestCtx* ctx = current_ctx()) {
    if (!s_) return std::unexpected(RecvError::kClosed);
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_until(
            lk, until, [&] { return !s_->items.empty() || s_->senders == 0; }, ctx))
      return std::unexpected(RecvError::kTimedOut);
    auto v = pop_locked();
    if (!v) return std::unexpected(RecvError::kClosed);
    return std::move(*v);
  }
  // Never waits: a value, kEmpty while senders remain, kClosed when closed and drained.
  std::expected<T, RecvError> try_recv() {
    if (!s_) return std::unexpected(RecvError::kClosed);
    std::lock_guard lk(s_->mu);
    auto v = pop_locked();
    if (v) return std::move(*v);
    return std::unexpected(s_->senders == 0 ? RecvError::kClosed : RecvError::kEmpty);
  }
  // Number of queued values.
  size_t size() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->items.size();
  }
  // True when every sender is gone (values may still be queued).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->senders == 0;
  }
  // Refuses further values and discards queued ones. Idempotent.
  void close() {
    if (!s_) return;
    std::deque<T> discard;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      discard.swap(s_->items);
    }
    s_.reset();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  std::optional<T> pop_locked() {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto s = std::make_shared<detail::QueueState<T>>();
  s->senders = 1;
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace runtime

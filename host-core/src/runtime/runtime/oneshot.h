// One-shot channel: one value, sent at most once, from one sender to one receiver.
//
//   auto [tx, rx] = runtime::make_oneshot<Decision>();
//   // waiting side:                      // answering side:
//   std::optional<Decision> d = rx.recv();   tx.send(decision);
//
// Dropping an end is meaningful: a receiver sees nullopt when the sender was dropped without
// sending; a sender's send() returns false once the receiver is gone, and receiver_alive() lets a
// registry notice that the waiting side has given up (for example after its request was
// cancelled and unwound).
//
// Waiting together with other sources: a receiver's set_waker() registers a wake-up descriptor
// that the sender signals when it sends or goes (see runtime/select.h, which waits on a one-shot
// and a watch at once).
//
// Thread safety: each end is owned by one thread at a time (move it to hand it over); the two
// ends may be used concurrently from different threads. Waits honour the request context; the
// other end (and a registered wake-up descriptor) is woken after the channel's mutex is
// released.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/condvar.h"
#include "runtime/wake_fd.h"

namespace runtime {

enum class RecvError {
  kClosed,    // no value will ever come (sender gone / queue closed and drained)
  kTimedOut,  // the explicit time limit passed first
  kEmpty,     // try_recv: nothing available yet
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mu;
  CondVar cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  // The receiver's wake-up descriptor, if it registered one.
  std::shared_ptr<const WakeFd> waker;
};
}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers the value and consumes the sender. Returns false (value dropped) when the
  // receiver is already gone or the sender was already used.
  bool send(T value) {
    if (!s_) return false;
    bool ok;
    std::shared_ptr<const WakeFd> waker;
    {
      std::lock_guard lk(s_->mu);
      ok = s_->receiver_alive;
      if (ok) s_->value.emplace(std::move(value));
      s_->sender_alive = false;
      waker = s_->waker;
    }
    s_->cv.notify_all();  // after unlocking; s_ keeps the state alive until then
    if (waker) waker->signal();
    s_.reset();
    return ok;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->receiver_alive;
  }
  bool is_closed() const { return !receiver_alive(); }
  // True while this end can still send (not sent, not moved from).
  bool valid() const { return s_ != nullptr; }

  // Waits until the receiver is gone. Throws Cancelled when the context ends first.
  void wait_closed(const RequestCtx* ctx = current_ctx()) {
    if (!s_) return;
    std::unique_lock lk(s_->mu);
    s_->cv.wait(
        lk, [&] { return !s_->receiver_alive; }, ctx);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::shared_ptr<const WakeFd> waker;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_alive = false;
      waker = s_->waker;
    }
    s_->cv.notify_all();
    if (waker) waker->signal();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // Waits for the value. nullopt when the sender was dropped without sending (or the value was
  // already taken). Throws Cancelled when the context ends first; the receiver stays usable.
  std::optional<T> recv(const RequestCtx* ctx = current_ctx()) {
    if (!s_) return std::nullopt;
    std::unique_lock lk(s_->mu);
    s_->cv.wait(
        lk, [&] { return s_->value.has_value() || !s_->sender_alive; }, ctx);
    return take_locked();
  }
  // As recv(), giving up at `until` with kTimedOut; kClosed when no value will come.
  std::expected<T, RecvError> recv_until(TimePoint until, const RequestCtx* ctx = current_ctx()) {
    if (!s_) return std::unexpected(RecvError::kClosed);
    std::unique_lock lk(s_->mu);
    if (!s_->cv.wait_until(
            lk, until, [&] { return s_->value.has_value() || !s_->sender_alive; }, ctx))
      return std::unexpected(RecvError::kTimedOut);
    auto v = take_locked();
    if (!v) return std::unexpected(RecvError::kClosed);
    return std::move(*v);
  }
  // Never waits: the value, kEmpty while the sender may still send, kClosed otherwise.
  std::expected<T, RecvError> try_recv() {
    if (!s_) return std::unexpected(RecvError::kClosed);
    std::lock_guard lk(s_->mu);
    auto v = take_locked();
    if (v) return std::move(*v);
    return std::unexpected(s_->sender_alive ? RecvError::kEmpty : RecvError::kClosed);
  }
  // Refuses the value from now on: a later send() returns false. Idempotent.
  void close() { drop(); }
  // True when recv() would return without waiting: a value is there, or none will come.
  bool ready() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->value.has_value() || !s_->sender_alive;
  }
  // Registers `fd` (null unregisters, replacing any earlier one) to be signalled when a value is
  // sent or the sender goes; signalled at once when that has already happened.
  void set_waker(std::shared_ptr<const WakeFd> fd) {
    if (!s_) {
      if (fd) fd->signal();
      return;
    }
    bool done;
    {
      std::lock_guard lk(s_->mu);
      s_->waker = fd;
      done = s_->value.has_value() || !s_->sender_alive;
    }
    if (fd && done) fd->signal();
  }
  bool valid() const { return s_ != nullptr; }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
  std::optional<T> take_locked() {
    if (!s_->value) return std::nullopt;
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    s_->taken = true;
    return out;
  }
  void drop() {
    if (!s_) return;
    std::optional<T> discard;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      discard.swap(s_->value);
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace runtime

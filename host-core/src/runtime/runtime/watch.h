// Watch channel: one sender publishes a current value; any number of receivers observe it.
//
//   auto [tx, rx] = runtime::make_watch<bool>(false);   // e.g. a cancellation switch
//   tx.send(true);                 // every receiver sees the new value
//   rx.changed();                  // waits for a value newer than the last one seen
//   tx.has_receivers();            // is anybody still watching?
//
// Receivers keep their own "last seen" version: a fresh receiver has seen the initial value
// (the value at subscription time). Copying a receiver makes another receiver with the same
// "seen" mark. The sender counts live receivers, so a registry can tell a watched entry from an
// abandoned one (the receiver is dropped when its request unwinds).
//
// Waiting in a poll loop: a receiver's wakeup() hands out a descriptor that becomes readable
// when a value is sent or the sender goes, so a watch can be waited on together with pipes and
// child processes in one poll (the caller then reads the value and clears the descriptor).
//
// Thread safety: each end object is used by one thread at a time; different end objects of the
// same channel may be used concurrently. Waits honour the request context; waiters (and wake-up
// descriptors) are woken after the channel's mutex is released.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "error.h"
#include "runtime/condvar.h"
#include "runtime/wake_fd.h"

namespace runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  CondVar cv;
  T value;
  uint64_t version = 0;
  bool sender_alive = true;
  size_t receivers = 0;
  // Registered wake-up descriptors; copied under `mu`, signalled after it is released.
  std::vector<std::shared_ptr<const WakeFd>> wakers;
};

inline void signal_all(const std::vector<std::shared_ptr<const WakeFd>>& wakers) {
  for (const auto& w : wakers) w->signal();
}
}  // namespace detail

// A registered wake-up descriptor of a watch (see WatchReceiver::wakeup()). Dropping it
// unregisters the descriptor. It does not count as a receiver.
template <class T>
class WatchWakeup {
 public:
  WatchWakeup() = default;
  WatchWakeup(WatchWakeup&&) noexcept = default;
  WatchWakeup& operator=(WatchWakeup&& o) noexcept {
    if (this != &o) {
      unregister();
      s_ = std::move(o.s_);
      fd_ = std::move(o.fd_);
    }
    return *this;
  }
  WatchWakeup(const WatchWakeup&) = delete;
  WatchWakeup& operator=(const WatchWakeup&) = delete;
  ~WatchWakeup() { unregister(); }

  // Readable (POLLIN) once a value was sent or the sender went since the last clear().
  int fd() const { return fd_ ? fd_->fd() : -1; }
  void clear() const {
    if (fd_) fd_->clear();
  }

 private:
  template <class>
  friend class WatchReceiver;
  WatchWakeup(std::shared_ptr<detail::WatchState<T>> s, std::shared_ptr<const WakeFd> fd)
      : s_(std::move(s)), fd_(std::move(fd)) {}
  void unregister() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      auto& w = s_->wakers;
      w.erase(std::remove(w.begin(), w.end(), fd_), w.end());
    }
    s_.reset();
    fd_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
  std::shared_ptr<const WakeFd> fd_;
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) { attach(); }
  WatchReceiver& operator=(const WatchReceiver& o) {
    if (this != &o) {
      detach();
      s_ = o.s_;
      seen_ = o.seen_;
      attach();
    }
    return *this;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      s_ = std::move(o.s_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { detach(); }

  // A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }
  // True when a value newer than the last seen one has been sent.
  bool has_changed() const {
    std::lock_guard lk(s_->mu);
    return s_->version != seen_;
  }
  // Waits for a value newer than the last seen one and marks it seen: true; false when the
  // sender is gone and nothing newer came. Throws Cancelled when the context ends first.
  bool changed(const RequestCtx* ctx = current_ctx()) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(
        lk, [&] { return s_->version != seen_ || !s_->sender_alive; }, ctx);
    if (s_->version == seen_) return false;
    seen_ = s_->version;
    return true;
  }
  // Waits until pred(value) holds and returns that value (marked seen); nullopt when the sender
  // is gone and the last value does not satisfy pred. Throws Cancelled.
  template <class Pred>
  std::optional<T> wait_for(Pred pred, const RequestCtx* ctx = current_ctx()) {
    std::unique_lock lk(s_->mu);
    bool ok = false;
    s_->cv.wait(
        lk,
        [&] {
          return (ok = static_cast<bool>(pred(std::as_const(s_->value)))) || !s_->sender_alive;
        },
        ctx);
    if (!ok) return std::nullopt;
    seen_ = s_->version;
    return s_->value;
  }
  bool sender_alive() const {
    std::lock_guard lk(s_->mu);
    return s_->sender_alive;
  }
  bool valid() const { return s_ != nullptr; }

  // A descriptor that becomes readable when a value is sent, or the sender goes, after this
  // call; already readable when the sender is gone now. Use: take it, then read the value
  // (borrow), then poll; after a wake-up, clear() it before reading the value again, so no send
  // is missed. Error: no event descriptor could be made.
  Result<WatchWakeup<T>> wakeup() const {
    auto made = WakeFd::make();
    if (!made) return fail(std::move(made.error()));
    auto fd = std::make_shared<const WakeFd>(std::move(*made));
    bool gone;
    {
      std::lock_guard lk(s_->mu);
      s_->wakers.push_back(fd);
      gone = !s_->sender_alive;
    }
    if (gone) fd->signal();
    return WatchWakeup<T>(s_, std::move(fd));
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, uint64_t seen)
      : s_(std::move(s)), seen_(seen) {}  // caller has counted it
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      --s_->receivers;
    }
    s_->cv.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  WatchSender() = default;
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { drop(); }

  // Publishes a new value (always stored) and wakes the receivers. Returns true when at least
  // one receiver is alive.
  bool send(T value) {
    bool watched;
    std::vector<std::shared_ptr<const WakeFd>> wakers;
    {
      std::lock_guard lk(s_->mu);
      s_->value = std::move(value);
      ++s_->version;
      watched = s_->receivers > 0;
      if (!s_->wakers.empty()) wakers = s_->wakers;
    }
    s_->cv.notify_all();
    detail::signal_all(wakers);
    return watched;
  }
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  bool has_receivers() const { return receiver_count() > 0; }
  bool is_closed() const { return !has_receivers(); }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
    return WatchReceiver<T>(s_, s_->version);
  }
  // Waits until no receiver is alive. Throws Cancelled when the context ends first.
  void wait_closed(const RequestCtx* ctx = current_ctx()) {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(
        lk, [&] { return s_->receivers == 0; }, ctx);
  }
  bool valid() const { return s_ != nullptr; }

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    std::vector<std::shared_ptr<const WakeFd>> wakers;
    {
      std::lock_guard lk(s_->mu);
      s_->sender_alive = false;
      if (!s_->wakers.empty()) wakers = s_->wakers;
    }
    s_->cv.notify_all();
    detail::signal_all(wakers);
    s_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  s->receivers = 1;
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace runtime

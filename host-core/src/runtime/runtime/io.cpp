#include "runtime/io.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <vector>

#include "platform/fd.h"
#include "runtime/condvar.h"
#include "runtime/handoff.h"
#include "runtime/wake_fd.h"

namespace runtime {

namespace {

// Milliseconds for poll(2) until `wake`, rounded up so a wait never ends just before its time;
// -1 without a wake-up time; capped at a day (the caller loops).
int poll_timeout_ms(std::optional<TimePoint> wake) {
  if (!wake) return -1;
  const auto left = *wake - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 24LL * 3600 * 1000));
}

// The calling thread's wake-up descriptor for cancellations, made on its first wait with a
// context and kept for the thread's life: a wait then sets up no descriptor of its own.
Result<const WakeFd*> thread_wake_fd() {
  thread_local std::optional<WakeFd> wake;
  if (!wake) {
    auto made = WakeFd::make();
    if (!made) return fail(std::move(made.error()));
    wake.emplace(std::move(*made));
  }
  return &*wake;
}

// For the length of one wait, the context's cancel() signals the thread's wake-up descriptor,
// which the wait polls along. A signal that came (the callback has finished once it is removed)
// is cleared at the end, so the descriptor is quiet for the thread's next wait.
class CancelWake {
 public:
  CancelWake(const RequestCtx& ctx, const WakeFd& wake)
      : wake_(wake), callback_(std::in_place, ctx.stop_token(), Fire{&wake, &fired_}) {}
  ~CancelWake() {
    callback_.reset();
    if (fired_.load(std::memory_order_acquire)) wake_.clear();
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

 private:
  struct Fire {
    const WakeFd* wake;
    std::atomic<bool>* fired;
    void operator()() const noexcept {
      fired->store(true, std::memory_order_release);
      wake->signal();
    }
  };
  const WakeFd& wake_;
  std::atomic<bool> fired_{false};
  std::optional<std::stop_callback<Fire>> callback_;
};

// One poll that does not sleep: true when a descriptor is ready.
Result<bool> ready_now(std::span<pollfd> fds) {
  for (;;) {
    const int n = ::poll(fds.data(), fds.size(), 0);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return fail(platform::os_error("poll", errno));
  }
}

}  // namespace

Result<bool> wait_fds(std::span<pollfd> fds, std::optional<TimePoint> until,
                      const RequestCtx* ctx) {
  for (pollfd& p : fds) p.revents = 0;
  // Fast path: something is ready already (which wins over an ended context, as in every kit
  // wait), so the thread's turn is not handed off and no cancellation wake-up is set up.
  auto ready_at_once = ready_now(fds);
  if (!ready_at_once || *ready_at_once) return ready_at_once;
  if (!detail::may_wait(ctx, until)) return false;
  std::optional<CancelWake> on_cancel;
  int wake_fd = -1;
  if (ctx) {
    auto wake = thread_wake_fd();
    if (!wake) return fail(std::move(wake.error()));
    wake_fd = (*wake)->fd();
    on_cancel.emplace(*ctx, **wake);
  }
  // The caller's descriptors and the wake-up one, on the stack for the usual few.
  constexpr size_t kInline = 8;
  std::array<pollfd, kInline + 1> inline_fds;
  std::vector<pollfd> heap_fds;
  std::span<pollfd> all;
  const size_t count = fds.size() + (ctx ? 1 : 0);
  if (count <= inline_fds.size()) {
    all = std::span<pollfd>(inline_fds.data(), count);
  } else {
    heap_fds.resize(count);
    all = std::span<pollfd>(heap_fds);
  }
  std::copy(fds.begin(), fds.end(), all.begin());
  if (ctx) all.back() = pollfd{wake_fd, POLLIN, 0};
  for (;;) {
    if (!detail::may_wait(ctx, until)) return false;
    const int timeout = poll_timeout_ms(detail::earliest(ctx, until));
    int n;
    if (timeout == 0) {
      n = ::poll(all.data(), all.size(), 0);
    } else {
      HandoffScope sleeping;  // the thread's turn goes to queued work while it sleeps here
      n = ::poll(all.data(), all.size(), timeout);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(platform::os_error("poll", errno));
    }
    bool ready = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      ready = ready || all[i].revents != 0;
    }
    if (ready) return true;
    // Woken by the event descriptor or the timeout: may_wait() decides on the next turn.
  }
}

Result<size_t> read_some(int fd, void* buf, size_t len, const RequestCtx* ctx) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    auto w = wait_fds(std::span<pollfd>(&p, 1), std::nullopt, ctx);
    if (!w) return fail(std::move(w.error()));
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(platform::os_error("", errno));
  }
}

Result<size_t> read_full(int fd, void* buf, size_t len, const RequestCtx* ctx) {
  size_t got = 0;
  while (got < len) {
    auto n = read_some(fd, static_cast<char*>(buf) + got, len - got, ctx);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

Result<std::string> read_to_end(int fd, size_t limit, const RequestCtx* ctx) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf, ctx);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return out;
    if (out.size() + *n > limit)
      return fail("LIMIT_EXCEEDED", "input exceeds " + std::to_string(limit) + " bytes");
    out.append(buf, *n);
  }
}

Status write_all(int fd, std::string_view data, const RequestCtx* ctx) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    auto w = wait_fds(std::span<pollfd>(&p, 1), std::nullopt, ctx);
    if (!w) return fail(std::move(w.error()));
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(platform::os_error("", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace runtime

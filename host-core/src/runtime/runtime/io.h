// Cancellable waits on file descriptors (pipes to children, the host's standard input, ...).
//
// A wait polls the given descriptors together with an event descriptor that the request
// context signals on cancel(), and wakes at the context deadline; so a blocked read on a pipe
// is dropped at its waiting point like every other kit wait. The event descriptor belongs to the
// waiting thread (made on its first wait with a context, kept while the thread lives, quiet again
// when a wait returns), so a wait opens and closes no descriptor of its own.
//
// Thread safety: the functions are thread-safe; two threads must not read the same descriptor.
#pragma once

#include <poll.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "runtime/cancel.h"

namespace runtime {

// Waits until at least one of `fds` has an event (revents filled in): true; false when `until`
// passed first. Throws Cancelled when the context ends first. A descriptor that is ready already
// is reported even when the context has ended. Error on poll failure.
Result<bool> wait_fds(std::span<pollfd> fds, std::optional<TimePoint> until = std::nullopt,
                      const RequestCtx* ctx = current_ctx());

// Waits until `fd` is readable (or at end / hung up / in error), then reads once: the number of
// bytes read, 0 at end of input. Throws Cancelled.
Result<size_t> read_some(int fd, void* buf, size_t len, const RequestCtx* ctx = current_ctx());
// Reads until `len` bytes or end of input: the number read. Throws Cancelled.
Result<size_t> read_full(int fd, void* buf, size_t len, const RequestCtx* ctx = current_ctx());
// Reads until end of input, at most `limit` bytes (an error "LIMIT_EXCEEDED: ..." beyond).
Result<std::string> read_to_end(int fd, size_t limit = SIZE_MAX,
                                const RequestCtx* ctx = current_ctx());
// Writes all of `data`, waiting for room when the descriptor is non-blocking. Throws Cancelled.
Status write_all(int fd, std::string_view data, const RequestCtx* ctx = current_ctx());

}  // namespace runtime

// Named threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "error.h"

namespace runtime {

// The name cut to Linux's 15-byte limit, without splitting a UTF-8 sequence.
std::string thread_name_for_os(std::string_view name);

// Starts a thread running `fn` under `name` (cut to 15 bytes). The error when the system refuses
// a new thread. The thread starts with no request context. An exception escaping `fn` is logged
// (a Cancelled one too) instead of terminating the process.
Result<std::thread> spawn_thread(std::string name, std::function<void()> fn);

// Names the calling thread (cut to 15 bytes).
void set_current_thread_name(std::string_view name);

// Lowers the calling thread's CPU priority (nice 10) and its I/O priority (the lowest of the
// best-effort class), for background work that must not slow the requests running beside it.
// Best effort: a refusal is ignored.
void lower_current_thread_priority();

}  // namespace runtime

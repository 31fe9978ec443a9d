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

}  // namespace runtime

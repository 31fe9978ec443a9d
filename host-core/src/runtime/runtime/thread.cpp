#include "runtime/thread.h"

#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <system_error>

#include "runtime/cancel.h"

namespace runtime {

Result<std::thread> spawn_thread(std::string name, std::function<void()> fn) {
  try {
    return std::thread([name = std::move(name), fn = std::move(fn)] {
      set_current_thread_name(name);
      try {
        fn();
      } catch (const Cancelled& c) {
        spdlog::warn("thread {} ended by cancellation: {}", name, c.what());
      } catch (const std::exception& e) {
        spdlog::error("thread {} failed: {}", name, e.what());
      } catch (...) {
        spdlog::error("thread {} failed with an unknown exception", name);
      }
    });
  } catch (const std::system_error& e) {
    return fail_text(e.what());
  }
}

void lower_current_thread_priority() {
  // Linux applies both to the one thread named by its id.
  const auto tid = static_cast<id_t>(::gettid());
  (void)::setpriority(PRIO_PROCESS, tid, 10);
  constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowest = 7;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid),
                  (kClassBestEffort << kClassShift) | kLowest);
}

}  // namespace runtime

#include "runtime/thread.h"

#include <spdlog/spdlog.h>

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

}  // namespace runtime

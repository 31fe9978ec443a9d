#include "runtime/thread.h"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <system_error>

#include "runtime/cancel.h"

namespace runtime {

std::string thread_name_for_os(std::string_view name) {
  constexpr size_t kMax = 15;  // Linux: 16 bytes including the terminating NUL
  if (name.size() <= kMax) return std::string(name);
  size_t cut = kMax;
  // Back up to the start of a UTF-8 sequence so the name stays valid text.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  const std::string os = thread_name_for_os(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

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

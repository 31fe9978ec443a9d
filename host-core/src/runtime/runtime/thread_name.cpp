// Thread names, apart from spawn_thread: code that only names threads (the child waits) must not
// pull the logging that spawn_thread's reports need into the small programs that link it.
#include <pthread.h>

#include "runtime/thread.h"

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

}  // namespace runtime

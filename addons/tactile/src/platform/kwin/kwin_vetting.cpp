#include "platform/kwin/kwin_vetting.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

namespace tactile::platform::kwin {
namespace {

// The wait for any answer of KWin's (as kwin_input's and kwin_screencast's).
constexpr std::chrono::milliseconds kAnyAnswerWait{2000};
// KWin's two reads of the executable at a rate a loaded machine still keeps (an idle one hashes
// about 120 MB/s), and the bound for a KWin that hangs meanwhile.
constexpr double kVettingBytesPerMs = 40.0 * 1000;
constexpr std::chrono::milliseconds kFirstAnswerBound{20000};

}  // namespace

std::chrono::milliseconds FirstAnswerWait() {
  static const std::chrono::milliseconds wait = [] {
    struct stat st {};
    const double bytes = ::stat("/proc/self/exe", &st) == 0 ? static_cast<double>(st.st_size) : 0;
    const std::chrono::milliseconds vetting{
        static_cast<std::int64_t>(2 * bytes / kVettingBytesPerMs)};
    return std::min(kAnyAnswerWait + vetting, kFirstAnswerBound);
  }();
  return wait;
}

}  // namespace tactile::platform::kwin

#include "platform/home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

Result<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::filesystem::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buf(static_cast<size_t>(size));
  struct passwd pw {};
  struct passwd* out = nullptr;
  while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) == ERANGE &&
         buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (out && out->pw_dir && out->pw_dir[0] == '/') return std::filesystem::path(out->pw_dir);
  return fail("HOME_UNAVAILABLE", "the home folder of the current user is unknown");
}

}  // namespace platform

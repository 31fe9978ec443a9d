#include "text/random.h"

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "text/openssl_init.h"

namespace text {

Status secure_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return fail_text(fmt::format("secure random generator failed: {}", buf));
    }
    done += n;
  }
  return {};
}

}  // namespace text

#include "text/openssl_init.h"

#include <openssl/crypto.h>

namespace text::detail {

bool init_openssl() {
  return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace text::detail

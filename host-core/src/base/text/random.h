// Cryptographically secure random bytes (OpenSSL RAND_bytes).
//
// Safe to call from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"

namespace text {

// Fills `out` completely, or fails with "secure random generator failed: <reason>".
Status secure_random_bytes(std::span<uint8_t> out);

}  // namespace text

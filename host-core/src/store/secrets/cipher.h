// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext, no
// associated data: the sealing used by the secret store's files.
//
// An AesGcm object holds a copy of its key (wiped on destruction). It is not shared between
// threads; build one per operation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace secrets {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

using MachineKey = std::array<uint8_t, kKeyBytes>;

class AesGcm {
 public:
  explicit AesGcm(const MachineKey& key);
  ~AesGcm();
  AesGcm(const AesGcm&) = delete;
  AesGcm& operator=(const AesGcm&) = delete;

  // Ciphertext followed by the tag. The error text is the cipher's own reason.
  Result<std::string> seal(std::string_view nonce, std::string_view plaintext) const;
  // The plaintext of ciphertext-and-tag; fails when the tag does not verify or `sealed` is
  // shorter than the tag. The error text is the cipher's own reason.
  Result<std::string> open(std::string_view nonce, std::string_view sealed) const;

 private:
  MachineKey key_;
};

// Overwrites `n` bytes so a key does not linger in freed memory.
void wipe(void* p, size_t n);

}  // namespace secrets

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext: the sealing
// used by the secret store's files (no associated data) and by configuration sync's vault
// (with associated data that binds an object to its purpose).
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
  Result<std::string> seal(std::string_view nonce, std::string_view plaintext,
                           std::string_view associated_data = {}) const;
  // As seal, writing ciphertext and tag to `out`, which must hold plaintext.size() + kTagBytes
  // bytes (lets a caller put its own prefix before the ciphertext without copying it).
  Status seal_into(std::string_view nonce, std::string_view plaintext,
                   std::string_view associated_data, uint8_t* out) const;
  // The plaintext of ciphertext-and-tag; fails when the tag does not verify (wrong key, nonce
  // or associated data, altered bytes) or `sealed` is shorter than the tag. The error text is
  // the cipher's own reason; a tag that does not verify ("authentication tag mismatch") also
  // sets Error::auth_refused.
  Result<std::string> open(std::string_view nonce, std::string_view sealed,
                           std::string_view associated_data = {}) const;

 private:
  MachineKey key_;
};

// Overwrites `n` bytes so a key does not linger in freed memory.
void wipe(void* p, size_t n);

}  // namespace secrets

// The wrapping key: Argon2id over the user's backup password, with parameters that travel in
// the vault header.
//
// KdfParameters JSON (compact, keys in this order; all required when read):
//   {"algorithm":"argon2id","memoryKib":65536,"iterations":3,"parallelism":1,"salt":"<b64>"}
// Defaults come from `default_kdf` (16 fresh random salt bytes). Accepted on use: algorithm
// exactly "argon2id", memoryKib 19456..1048576, iterations 2..12, parallelism 1..8, a salt of
// canonical standard Base64 decoding to 16..64 bytes. A header read from the server is
// untrusted: every bound is checked before Argon2id reserves memory, so no header can demand
// more than 1 GiB.
//
// derive_wrapping_key checks, in order (exact texts):
//   empty password (zero bytes; white space alone is accepted)
//       "CONFIG_SYNC_INVALID: backup password is required"
//   algorithm  "CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id"
//   costs      "CONFIG_SYNC_INVALID: vault KDF parameters are outside the supported bounds"
//   salt       the Base64 decoder's error under "decode vault KDF salt", then
//              "CONFIG_SYNC_INVALID: vault KDF salt has an invalid length"
//   Argon2id   "derive vault wrapping key: <the library's message>"
// then runs Argon2id version 0x13 with `parallelism` lanes and threads, no secret and no
// associated data, over the password's UTF-8 bytes, giving 32 bytes.
//
// Stateless; safe from any thread. One derivation at the defaults costs 64 MiB and three
// passes, so callers run it only to create, unlock or re-wrap a vault.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config_sync/crypto.h"
#include "error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace config_sync::crypto {

inline constexpr std::string_view kKdfAlgorithm = "argon2id";
inline constexpr uint32_t kDefaultMemoryKib = 65536;
inline constexpr uint32_t kDefaultIterations = 3;
inline constexpr uint32_t kDefaultParallelism = 1;
inline constexpr size_t kDefaultSaltBytes = 16;

inline constexpr uint32_t kMinMemoryKib = 19456;
inline constexpr uint32_t kMaxMemoryKib = 1048576;
inline constexpr uint32_t kMinIterations = 2;
inline constexpr uint32_t kMaxIterations = 12;
inline constexpr uint32_t kMinParallelism = 1;
inline constexpr uint32_t kMaxParallelism = 8;
inline constexpr size_t kMinSaltBytes = 16;
inline constexpr size_t kMaxSaltBytes = 64;

struct KdfParameters {
  std::string algorithm;
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
  std::string salt;  // standard Base64

  friend bool operator==(const KdfParameters&, const KdfParameters&) = default;
};

// The defaults with a fresh random salt. A failing secure random source (no safe way to go
// on) ends the process after logging the reason.
KdfParameters default_kdf();

Result<Key> derive_wrapping_key(std::string_view password, const KdfParameters& params);

// The parameter checks of derive_wrapping_key (algorithm, costs, salt, in that order) without
// the derivation; returns the decoded salt.
Result<std::string> validate_kdf_parameters(const KdfParameters& params);

void write_json(json::Writer& w, const KdfParameters& p);
// A generic value (keys in ascending order when written), for embedding in generic objects.
json::Value to_value(const KdfParameters& p);
const json::RecordFields<KdfParameters>& json_record_fields(const KdfParameters*);

}  // namespace config_sync::crypto

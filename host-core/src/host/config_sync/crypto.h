// Sealing under the vault key: per-purpose keys, authenticated encryption of byte strings and
// content addresses of resources.
//
// Sealed bytes: the 12-byte nonce, the AES-256-GCM ciphertext (as long as the plaintext), the
// 16-byte tag; 28 bytes longer than the plaintext, stored raw.
//
//   domain_key(key, a, b)  SHA-256(key-derivation label, be64 |a|, a, be64 |b|, b, key)
//   associated data        associated-data label "2/" purpose "/" id (rebuilt, never stored)
//   object_id(key, data)   hex SHA-256(resource label, key, data)
//
// Each object is sealed under domain_key(key, purpose, id) with a fresh random nonce, so every
// purpose and id has its own key, and the associated data binds the object to both again.
// Purposes in use: "vault-key" (under the wrapping key), "head", "append-head/<head id>",
// "manifest/<revision id>", "resource/<object id>", "local-base", "local-pending",
// "local-recovery" (under the vault key); the id is the vault id.
//
// Errors (exact texts):
//   "CONFIG_SYNC_CRYPTO: encryption failed"             the cipher refused (length limit) or the
//                                                       random source failed
//   "CONFIG_SYNC_CRYPTO: encrypted object is truncated"  sealed bytes shorter than 13 bytes
//   "CONFIG_SYNC_CRYPTO: authentication failed"          any other failure to open: wrong key,
//                                                       purpose or id, altered bytes, a body
//                                                       shorter than the tag
//
// Stateless; safe from any thread (nonces come from OpenSSL's per-thread generator).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace config_sync::crypto {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
// The vault format version written into every associated-data text.
inline constexpr uint32_t kVaultVersion = 2;

using Key = std::array<uint8_t, kKeyBytes>;

Key domain_key(const Key& key, std::string_view first, std::string_view second);

// The associated data of an object of `purpose` and `id`.
std::string associated_data(std::string_view purpose, std::string_view id);

Result<std::string> encrypt_with_key(const Key& key, std::string_view purpose, std::string_view id,
                                     std::string_view plaintext);

Result<std::string> decrypt_with_key(const Key& key, std::string_view purpose, std::string_view id,
                                     std::string_view sealed);

std::string object_id(const Key& vault_key, std::string_view data);

// Overwrite a key or key material so it does not linger in freed memory.
void wipe(Key& key);
void wipe(std::string& bytes);

}  // namespace config_sync::crypto

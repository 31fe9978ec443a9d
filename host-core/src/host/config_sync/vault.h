// The vault: one random 32-byte vault key under which everything configuration sync stores is
// sealed, kept on the server only wrapped under a key derived from the backup password.
//
// VaultHeader JSON (compact, keys in this order; all required when read, unknown keys skipped):
//   {"format":"velt-config-vault","version":2,"vaultId":"<id>","cipher":"AES-256-GCM",
//    "kdf":{KdfParameters},"wrapNonce":"<b64 of 12 bytes>","wrappedKey":"<b64 of 48 bytes>"}
// `wrappedKey` is the sealed vault key (purpose "vault-key", id = the vault id, under the
// wrapping key) without its leading nonce, which is `wrapNonce`.
//
// Vault id: 1..128 bytes of ASCII letters, digits, "_" and "-".
//
// Errors (exact texts), besides those of derive_wrapping_key (kdf.h):
//   "CONFIG_SYNC_INVALID: vault id is unsafe"
//   "CONFIG_SYNC_UNSUPPORTED: unsupported vault format"   format, version or cipher not as above
//   decoder error under "decode vault wrap nonce" / "decode wrapped vault key"
//   "CONFIG_SYNC_CRYPTO: wrapped vault key is malformed"  nonce not 12 bytes, empty wrapped key
//   "CONFIG_SYNC_CRYPTO: backup password did not open this vault"   wrong password, altered header
//   "CONFIG_SYNC_CRYPTO: vault key has an invalid length"
//   decoder error under "decode local vault key"; "local vault key has an invalid length"
//
// Stateless: a failure changes nothing and a header is only ever returned whole. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config_sync/crypto.h"
#include "config_sync/kdf.h"
#include "error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace config_sync::crypto {

inline constexpr std::string_view kVaultFormat = "velt-config-vault";
inline constexpr std::string_view kVaultCipher = "AES-256-GCM";
inline constexpr std::string_view kVaultKeyPurpose = "vault-key";
inline constexpr size_t kMaxVaultIdBytes = 128;

struct VaultHeader {
  std::string format;
  uint32_t version = 0;
  std::string vault_id;
  std::string cipher;
  KdfParameters kdf;
  std::string wrap_nonce;   // standard Base64
  std::string wrapped_key;  // standard Base64

  friend bool operator==(const VaultHeader&, const VaultHeader&) = default;
};

struct NewVault {
  VaultHeader header;
  Key vault_key;
};

// A new vault with the default KDF parameters and a fresh vault key.
Result<NewVault> create_vault(std::string_view backup_password, std::string_view vault_id);

// The vault key, when the password opens the header.
Result<Key> unlock_vault(const VaultHeader& header, std::string_view backup_password);

// The header re-wrapped under a new password with fresh default KDF parameters; the vault id
// and key stay, so everything sealed before still opens. The caller vouches that `vault_key`
// belongs to the vault (it comes from unlocking with the current password).
Result<VaultHeader> rewrap_vault(const VaultHeader& header, const Key& vault_key,
                                 std::string_view new_backup_password);

Status validate_vault_id(std::string_view id);

// The device's stored copy of the vault key (standard Base64 of 32 bytes).
Result<Key> vault_key_from_b64(std::string_view text);

void write_json(json::Writer& w, const VaultHeader& h);
std::string to_json_text(const VaultHeader& h);
// A generic value (keys in ascending order when written), for the stored sync configuration.
json::Value to_value(const VaultHeader& h);
Result<VaultHeader> read_vault_header(std::string_view text);
const json::RecordFields<VaultHeader>& json_record_fields(const VaultHeader*);

}  // namespace config_sync::crypto

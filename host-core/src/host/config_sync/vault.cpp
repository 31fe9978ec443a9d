#include "config_sync/vault.h"

#include <algorithm>

#include "text/base64.h"
#include "text/random.h"

namespace config_sync::crypto {
namespace {

std::string_view as_text(const Key& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

Status check_format(const VaultHeader& h) {
  if (h.format != kVaultFormat || h.version != kVaultVersion || h.cipher != kVaultCipher) {
    return fail("CONFIG_SYNC_UNSUPPORTED", "unsupported vault format");
  }
  return {};
}

// Seals the vault key under a fresh wrapping key derived with `kdf`; fills the header's
// `kdf`, `wrapNonce` and `wrappedKey`.
Status wrap_into(VaultHeader& h, const Key& vault_key, std::string_view password,
                 KdfParameters kdf) {
  auto wrapping = derive_wrapping_key(password, kdf);
  if (!wrapping) return fail(std::move(wrapping.error()));
  auto sealed = encrypt_with_key(*wrapping, kVaultKeyPurpose, h.vault_id, as_text(vault_key));
  wipe(*wrapping);
  if (!sealed) return fail(std::move(sealed.error()));
  h.kdf = std::move(kdf);
  h.wrap_nonce = text::base64_encode(std::string_view(*sealed).substr(0, kNonceBytes));
  h.wrapped_key = text::base64_encode(std::string_view(*sealed).substr(kNonceBytes));
  return {};
}

}  // namespace

Status validate_vault_id(std::string_view id) {
  // The allowed characters already exclude "/", "\" and "..".
  const bool ok =
      !id.empty() && id.size() <= kMaxVaultIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
      });
  if (!ok) return fail("CONFIG_SYNC_INVALID", "vault id is unsafe");
  return {};
}

Result<NewVault> create_vault(std::string_view backup_password, std::string_view vault_id) {
  TRY(validate_vault_id(vault_id));
  NewVault v;
  v.header.format = std::string(kVaultFormat);
  v.header.version = kVaultVersion;
  v.header.vault_id = std::string(vault_id);
  v.header.cipher = std::string(kVaultCipher);
  TRY(text::secure_random_bytes(v.vault_key));
  if (auto st = wrap_into(v.header, v.vault_key, backup_password, default_kdf()); !st) {
    wipe(v.vault_key);
    return fail(std::move(st.error()));
  }
  return v;
}

Result<Key> unlock_vault(const VaultHeader& header, std::string_view backup_password) {
  TRY(check_format(header));
  TRY(validate_vault_id(header.vault_id));
  auto wrapping = derive_wrapping_key(backup_password, header.kdf);
  if (!wrapping) return fail(std::move(wrapping.error()));
  // The wrapping key is wiped on every way out.
  struct Wiper {
    Key& k;
    ~Wiper() { wipe(k); }
  } wiper{*wrapping};

  auto nonce = with_context(text::base64_decode(header.wrap_nonce), "decode vault wrap nonce");
  if (!nonce) return fail(std::move(nonce.error()));
  auto wrapped = with_context(text::base64_decode(header.wrapped_key), "decode wrapped vault key");
  if (!wrapped) return fail(std::move(wrapped.error()));
  if (nonce->size() != kNonceBytes || wrapped->empty()) {
    return fail("CONFIG_SYNC_CRYPTO", "wrapped vault key is malformed");
  }
  auto plain = decrypt_with_key(*wrapping, kVaultKeyPurpose, header.vault_id, *nonce + *wrapped);
  if (!plain) return fail("CONFIG_SYNC_CRYPTO", "backup password did not open this vault");
  if (plain->size() != kKeyBytes) {
    return fail("CONFIG_SYNC_CRYPTO", "vault key has an invalid length");
  }
  Key key{};
  std::copy(plain->begin(), plain->end(), key.begin());
  wipe(*plain);
  return key;
}

Result<VaultHeader> rewrap_vault(const VaultHeader& header, const Key& vault_key,
                                 std::string_view new_backup_password) {
  TRY(check_format(header));
  TRY(validate_vault_id(header.vault_id));
  VaultHeader out;
  out.format = header.format;
  out.version = kVaultVersion;
  out.vault_id = header.vault_id;
  out.cipher = header.cipher;
  if (auto st = wrap_into(out, vault_key, new_backup_password, default_kdf()); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Result<Key> vault_key_from_b64(std::string_view text) {
  auto bytes = with_context(text::base64_decode(text), "decode local vault key");
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() != kKeyBytes) {
    wipe(*bytes);
    return fail_text("local vault key has an invalid length");
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  wipe(*bytes);
  return key;
}

void write_json(json::Writer& w, const VaultHeader& h) {
  w.begin_object()
      .field("format", h.format)
      .field("version", h.version)
      .field("vaultId", h.vault_id)
      .field("cipher", h.cipher)
      .key("kdf");
  write_json(w, h.kdf);
  w.field("wrapNonce", h.wrap_nonce).field("wrappedKey", h.wrapped_key).end_object();
}

std::string to_json_text(const VaultHeader& h) {
  std::string out;
  json::Writer w(out);
  write_json(w, h);
  return out;
}

json::Value to_value(const VaultHeader& h) {
  return json::Value{{"format", h.format},         {"version", h.version},
                     {"vaultId", h.vault_id},      {"cipher", h.cipher},
                     {"kdf", to_value(h.kdf)},     {"wrapNonce", h.wrap_nonce},
                     {"wrappedKey", h.wrapped_key}};
}

Result<VaultHeader> read_vault_header(std::string_view text) {
  return json::read_record<VaultHeader>(text);
}

const json::RecordFields<VaultHeader>& json_record_fields(const VaultHeader*) {
  static const json::RecordFields<VaultHeader> record_fields(
      "VaultHeader",
      {json::required("format", &VaultHeader::format),
       json::required("version", &VaultHeader::version),
       json::required("vaultId", &VaultHeader::vault_id),
       json::required("cipher", &VaultHeader::cipher), json::required("kdf", &VaultHeader::kdf),
       json::required("wrapNonce", &VaultHeader::wrap_nonce),
       json::required("wrappedKey", &VaultHeader::wrapped_key)});
  return record_fields;
}

}  // namespace config_sync::crypto

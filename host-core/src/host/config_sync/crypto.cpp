#include "config_sync/crypto.h"

#include <fmt/format.h>

#include "config_sync/crypto_labels.h"
#include "secrets/cipher.h"
#include "text/random.h"
#include "text/sha256.h"

namespace config_sync::crypto {
namespace {

static_assert(kKeyBytes == secrets::kKeyBytes && kNonceBytes == secrets::kNonceBytes &&
              kTagBytes == secrets::kTagBytes);

std::string_view as_text(const Key& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

void update_with_length(text::Sha256& h, std::string_view part) {
  const uint64_t n = part.size();
  char be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<char>((n >> (56 - 8 * i)) & 0xFF);
  h.update(std::string_view(be, sizeof be));
  h.update(part);
}

// The cipher of one object under its per-purpose key. The cipher keeps (and later wipes) its
// own copy of the key; the temporary one is wiped at once.
class ObjectCipher {
 public:
  ObjectCipher(const Key& key, std::string_view purpose, std::string_view id)
      : key_(domain_key(key, purpose, id)), cipher_(key_), aad_(associated_data(purpose, id)) {
    wipe(key_);
  }

  const secrets::AesGcm& cipher() const { return cipher_; }
  std::string_view aad() const { return aad_; }

 private:
  Key key_;  // wiped once the cipher holds its copy
  secrets::AesGcm cipher_;
  std::string aad_;
};

}  // namespace

Key domain_key(const Key& key, std::string_view first, std::string_view second) {
  text::Sha256 h;
  h.update(kKeyDerivationLabel);
  update_with_length(h, first);
  update_with_length(h, second);
  h.update(as_text(key));
  return h.finish();
}

std::string associated_data(std::string_view purpose, std::string_view id) {
  return fmt::format("{}{}/{}/{}", kAssociatedDataLabel, kVaultVersion, purpose, id);
}

Result<std::string> encrypt_with_key(const Key& key, std::string_view purpose, std::string_view id,
                                     std::string_view plaintext) {
  const ObjectCipher c(key, purpose, id);
  const size_t total = kNonceBytes + plaintext.size() + kTagBytes;
  bool ok = false;
  std::string sealed;
  // Every byte is written below, so the buffer is not zero-filled first (for large objects
  // that fill costs a noticeable share of the cipher pass). The size the callback receives may
  // exceed the one asked for (libstdc++ 12 passes the grown capacity), so it uses `total`.
  sealed.resize_and_overwrite(total, [&](char* buf, size_t) {
    auto* out = reinterpret_cast<uint8_t*>(buf);
    ok = text::secure_random_bytes(std::span(out, kNonceBytes)) &&
         c.cipher().seal_into(std::string_view(buf, kNonceBytes), plaintext, c.aad(),
                              out + kNonceBytes);
    return ok ? total : 0;
  });
  if (!ok) return fail("CONFIG_SYNC_CRYPTO", "encryption failed");
  return sealed;
}

Result<std::string> decrypt_with_key(const Key& key, std::string_view purpose, std::string_view id,
                                     std::string_view sealed) {
  if (sealed.size() < kNonceBytes + 1) {
    return fail("CONFIG_SYNC_CRYPTO", "encrypted object is truncated");
  }
  const ObjectCipher c(key, purpose, id);
  auto plain = c.cipher().open(sealed.substr(0, kNonceBytes), sealed.substr(kNonceBytes), c.aad());
  if (!plain) return fail("CONFIG_SYNC_CRYPTO", "authentication failed");
  return std::move(*plain);
}

std::string object_id(const Key& vault_key, std::string_view data) {
  text::Sha256 h;
  h.update(kResourceLabel);
  h.update(as_text(vault_key));
  h.update(data);
  return h.finish_hex();
}

void wipe(Key& key) { secrets::wipe(key.data(), key.size()); }
void wipe(std::string& bytes) { secrets::wipe(bytes.data(), bytes.size()); }

}  // namespace config_sync::crypto

#include "secrets/cipher.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "text/openssl_init.h"

namespace secrets {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

std::string openssl_reason(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + " (" + buf + ")";
}

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The cipher fetched once: EVP_aes_256_gcm() would have every initialisation look it up again
// among the providers. Kept for the process's life.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

}  // namespace

void wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

AesGcm::AesGcm(const MachineKey& key) : key_(key) {}
AesGcm::~AesGcm() { wipe(key_.data(), key_.size()); }

Result<std::string> AesGcm::seal(std::string_view nonce, std::string_view plaintext,
                                 std::string_view associated_data) const {
  std::string out(plaintext.size() + kTagBytes, '\0');
  if (auto st =
          seal_into(nonce, plaintext, associated_data, reinterpret_cast<uint8_t*>(out.data()));
      !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Status AesGcm::seal_into(std::string_view nonce, std::string_view plaintext,
                         std::string_view associated_data, uint8_t* o) const {
  if (nonce.size() != kNonceBytes) return fail_text("nonce must be 12 bytes");
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail_text(openssl_reason("cipher context allocation failed"));
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(nonce)) != 1) {
    return fail_text(openssl_reason("cipher initialisation failed"));
  }
  int len = 0;
  if (!associated_data.empty() &&
      (associated_data.size() > (1u << 30) ||
       EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(associated_data),
                         static_cast<int>(associated_data.size())) != 1)) {
    return fail_text(openssl_reason("encryption failed"));
  }
  size_t done = 0;
  // EVP lengths are int: feed large inputs in pieces.
  while (done < plaintext.size()) {
    const size_t piece = std::min<size_t>(plaintext.size() - done, 1 << 30);
    if (EVP_EncryptUpdate(ctx.get(), o + done, &len, bytes(plaintext) + done,
                          static_cast<int>(piece)) != 1) {
      return fail_text(openssl_reason("encryption failed"));
    }
    done += static_cast<size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + done, &len) != 1) {
    return fail_text(openssl_reason("encryption failed"));
  }
  done += static_cast<size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, o + done) != 1) {
    return fail_text(openssl_reason("reading the authentication tag failed"));
  }
  return {};
}

Result<std::string> AesGcm::open(std::string_view nonce, std::string_view sealed,
                                 std::string_view associated_data) const {
  if (nonce.size() != kNonceBytes) return fail_text("nonce must be 12 bytes");
  if (sealed.size() < kTagBytes) return fail_text("ciphertext is shorter than the 16-byte tag");
  const std::string_view ct = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(ct.size()));
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail_text(openssl_reason("cipher context allocation failed"));
  if (EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes(nonce)) != 1) {
    return fail_text(openssl_reason("cipher initialisation failed"));
  }
  int len = 0;
  if (!associated_data.empty() &&
      (associated_data.size() > (1u << 30) ||
       EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(associated_data),
                         static_cast<int>(associated_data.size())) != 1)) {
    return fail_text(openssl_reason("decryption failed"));
  }
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  size_t done = 0;
  while (done < ct.size()) {
    const size_t piece = std::min<size_t>(ct.size() - done, 1 << 30);
    if (EVP_DecryptUpdate(ctx.get(), o + done, &len, bytes(ct) + done, static_cast<int>(piece)) !=
        1) {
      wipe(out.data(), out.size());
      return fail_text(openssl_reason("decryption failed"));
    }
    done += static_cast<size_t>(len);
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1) {
    wipe(out.data(), out.size());
    return fail_text(openssl_reason("setting the authentication tag failed"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), o + done, &len) != 1) {
    ERR_clear_error();
    wipe(out.data(), out.size());
    Error mismatch = err("authentication tag mismatch");
    mismatch.auth_refused = true;
    return fail(std::move(mismatch));
  }
  out.resize(done + static_cast<size_t>(len));
  return out;
}

}  // namespace secrets

#include "text/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "text/openssl_init.h"

namespace text {

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

namespace {

// SHA-256 through EVP fails only when memory runs out; there is no useful way to go on.
void check(int ok) {
  if (ok != 1) std::abort();
}

// The digest fetched once: EVP_sha256() would have every initialisation look it up again among
// the providers, which costs more than hashing a short text. Kept for the process's life.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) std::abort();
  check(EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr));
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) check(EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()));
}

void Sha256::resume_from(const Sha256& other) {
  check(EVP_MD_CTX_copy_ex(ctx_->md, other.ctx_->md));
}

Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->md, d.data(), &len));
  check(EVP_DigestInit_ex(ctx_->md, sha256_md(), nullptr));
  return d;
}

std::string Sha256::finish_hex() { return hex_lower(finish()); }

}  // namespace text

#include "tools/hashline/content_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "text/openssl_init.h"
#include "text/random.h"

namespace tools::hashline {
namespace {

struct Key {
  bool drawn = false;
  uint8_t bytes[16] = {};
  EVP_CIPHER* cipher = nullptr;  // fetched once; lives as long as the process
};

const Key& process_key() {
  static const Key key = [] {
    Key k;
    k.drawn = text::secure_random_bytes(std::span<uint8_t>(k.bytes, sizeof k.bytes)).has_value();
    k.cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    if (k.cipher == nullptr) k.drawn = false;
    return k;
  }();
  return key;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

struct ContentDigester::State {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx;
  bool ok = false;
};

ContentDigester::ContentDigester() : state_(std::make_unique<State>()) {
  const Key& key = process_key();
  if (!key.drawn) return;
  static constexpr uint8_t kNonce[12] = {};
  state_->ctx.reset(EVP_CIPHER_CTX_new());
  state_->ok = state_->ctx &&
               EVP_EncryptInit_ex2(state_->ctx.get(), key.cipher, key.bytes, kNonce, nullptr) == 1;
}

ContentDigester::~ContentDigester() = default;

void ContentDigester::update(std::string_view bytes) {
  // The bytes go in as data to authenticate only, in pieces an int can count.
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t at = 0; state_->ok && at < bytes.size(); at += kPiece) {
    const size_t n = std::min(kPiece, bytes.size() - at);
    int out_len = 0;
    state_->ok = EVP_EncryptUpdate(state_->ctx.get(), nullptr, &out_len,
                                   reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                   static_cast<int>(n)) == 1;
  }
}

std::optional<ContentDigest> ContentDigester::finish() {
  if (!state_->ok) return std::nullopt;
  state_->ok = false;
  unsigned char none[16];
  int out_len = 0;
  ContentDigest d{};
  if (EVP_EncryptFinal_ex(state_->ctx.get(), none, &out_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(state_->ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(d.size()),
                          d.data()) != 1) {
    return std::nullopt;
  }
  return d;
}

std::optional<ContentDigest> content_digest(std::string_view bytes) {
  ContentDigester digester;
  digester.update(bytes);
  return digester.finish();
}

}  // namespace tools::hashline

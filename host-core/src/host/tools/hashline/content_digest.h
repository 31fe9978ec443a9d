// A keyed digest of file bytes, for telling whether bytes read now are exactly the bytes the
// file tools wrote earlier (tools/hashline/tag_cache.h), at several times the speed of SHA-256.
//
// The digest is AES-GMAC under a key drawn at random once per process. Digests never leave the
// process and nobody outside it knows the key, so no one can choose bytes that collide with a
// given digest: two different byte strings share a digest with a chance of about their length
// in 16-byte blocks over 2^128. (GMAC normally wants a fresh nonce per message; that matters only
// when its output is shown to someone, which never happens here, so one fixed nonce serves.)
//
// None when the key could not be drawn (the system's random source failed): the caller then has
// no way to tell bytes apart but to hash them. Pure apart from the process-wide key, which is
// set once on first use; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tools::hashline {

using ContentDigest = std::array<uint8_t, 16>;

std::optional<ContentDigest> content_digest(std::string_view bytes);

// The same digest taken piece by piece, for bytes that arrive in order (a file being read):
// update() with each piece, then finish() once. finish() gives exactly content_digest() of the
// pieces joined, or none when the key could not be drawn. One owner at a time.
class ContentDigester {
 public:
  ContentDigester();
  ~ContentDigester();
  ContentDigester(const ContentDigester&) = delete;
  ContentDigester& operator=(const ContentDigester&) = delete;

  void update(std::string_view bytes);
  std::optional<ContentDigest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tools::hashline

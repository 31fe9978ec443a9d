// SHA-256 (OpenSSL) and lower-case hexadecimal.
//
// The one-shot functions are pure and safe from any thread; a `Sha256` object is not
// thread-safe (one owner feeds it). Hashing cannot fail short of memory exhaustion, which ends
// the process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace text {

using Sha256Digest = std::array<uint8_t, 32>;

// Two lower-case hex digits per byte.
std::string hex_lower(std::span<const uint8_t> bytes);

Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Incremental digest for data read in pieces (files).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Makes this digest stand where `other` stands now, so both go on from the same bytes (a
  // caller hashing texts that share a beginning hashes that beginning once).
  void resume_from(const Sha256& other);
  // Ends the digest; the object starts over afterwards.
  Sha256Digest finish();
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

}  // namespace text

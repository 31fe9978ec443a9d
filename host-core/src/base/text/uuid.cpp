#include "text/uuid.h"

#include <spdlog/spdlog.h>

#include <array>
#include <cstdlib>

#include "text/random.h"

namespace text {

Result<std::string> try_new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  TRY(secure_random_bytes(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

std::string new_uuid_v4() {
  auto id = try_new_uuid_v4();
  if (!id) {
    spdlog::critical("cannot make a random id: {}", id.error().message);
    std::abort();
  }
  return std::move(*id);
}

bool is_uuid_v4_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return s[14] == '4' && (s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
}

}  // namespace text

#include "text/base64.h"

#include <fmt/core.h>

#include <array>

namespace text {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kValues = make_values();

int value_of(char c) { return kValues[static_cast<uint8_t>(c)]; }

}  // namespace

std::string base64_encode(std::span<const uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest == 1) {
    const uint32_t n = uint32_t{in[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    const uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> base64_decode(std::string_view s) {
  if (s.size() % 4 != 0) return fail_text(fmt::format("invalid Base64 length {}", s.size()));
  // Padding may only end the last group: "xx==" or "xxx=".
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  const size_t data_len = s.size() - pad;
  for (size_t i = 0; i < data_len; ++i) {
    if (value_of(s[i]) < 0) {
      if (s[i] == '=') return fail_text(fmt::format("invalid Base64 padding at offset {}", i));
      return fail_text(fmt::format("invalid Base64 character at offset {}", i));
    }
  }
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= data_len; i += 4) {
    const uint32_t n = (uint32_t(value_of(s[i])) << 18) | (uint32_t(value_of(s[i + 1])) << 12) |
                       (uint32_t(value_of(s[i + 2])) << 6) | uint32_t(value_of(s[i + 3]));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>((n >> 8) & 0xFF));
    out.push_back(static_cast<char>(n & 0xFF));
  }
  if (pad == 2) {
    const int a = value_of(s[i]), b = value_of(s[i + 1]);
    if (b & 0x0F) {
      return fail_text(fmt::format("non-canonical Base64: unused bits set at offset {}", i + 1));
    }
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
  } else if (pad == 1) {
    const int a = value_of(s[i]), b = value_of(s[i + 1]), c = value_of(s[i + 2]);
    if (c & 0x03) {
      return fail_text(fmt::format("non-canonical Base64: unused bits set at offset {}", i + 2));
    }
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
  }
  return out;
}

}  // namespace text

#include "platform/hardware_id.h"

#include "platform/file.h"

namespace platform {

std::optional<std::string> uuid_hex(std::string_view text) {
  char digits[32];
  size_t count = 0;
  for (char c : text) {
    if (c == '-' || c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    if (count == sizeof digits) return std::nullopt;
    digits[count++] = c;
  }
  if (count != sizeof digits) return std::nullopt;
  return std::string(digits, count);
}

std::optional<std::string> hardware_uuid() {
  auto text = read_file("/sys/class/dmi/id/product_uuid");
  if (!text) return std::nullopt;
  return uuid_hex(*text);
}

}  // namespace platform

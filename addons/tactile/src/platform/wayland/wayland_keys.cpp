#include "platform/wayland/wayland_keys.h"

#include <xkbcommon/xkbcommon.h>

namespace tactile::platform::wlkeys {

std::uint32_t CharKeysym(char32_t c) {
  if (c == U'\n' || c == U'\r') return XKB_KEY_Return;
  if (c == U'\t') return XKB_KEY_Tab;
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c > 0x10FFFF ||
      (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  const std::uint32_t sym = xkb_utf32_to_keysym(c);
  return sym == XKB_KEY_NoSymbol ? 0 : sym;
}

std::vector<char32_t> Characters(const std::u16string& text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (u == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      out.push_back(U'\n');
      ++i;
    } else {
      out.push_back(u >= 0xD800 && u <= 0xDFFF ? 0xD800 : u);
    }
  }
  return out;
}

std::uint32_t ButtonFor(std::uint32_t type) {
  switch (type) {
    case kEventRightMouseDown:
    case kEventRightMouseUp:
      return BTN_RIGHT;
    case kEventOtherMouseDown:
    case kEventOtherMouseUp:
      return BTN_MIDDLE;
    default:
      return BTN_LEFT;
  }
}
bool IsButtonDown(std::uint32_t type) {
  return type == kEventLeftMouseDown || type == kEventRightMouseDown ||
         type == kEventOtherMouseDown;
}
bool IsButtonUp(std::uint32_t type) {
  return type == kEventLeftMouseUp || type == kEventRightMouseUp || type == kEventOtherMouseUp;
}

}  // namespace tactile::platform::wlkeys

// What the Wayland layers share about typing text and posting buttons: the characters of a text,
// the keysym that types each, and the Linux button code of a mouse event type.
//
// Pure functions; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tactile::platform::wltext {

// The keysym that types character `c` (line breaks Return, tab Tab); 0 for other controls.
std::uint32_t CharKeysym(char32_t c);

// The text's characters, with "\r\n" one line break; an unpaired surrogate is 0xD800.
std::vector<char32_t> Characters(const std::u16string& text);

// The Linux input button code (BTN_LEFT and so on) of a mouse event type of desktop.h.
std::uint32_t ButtonFor(std::uint32_t type);
bool IsButtonDown(std::uint32_t type);
bool IsButtonUp(std::uint32_t type);

inline bool Inside(const Rect& r, Point p) {
  return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

}  // namespace tactile::platform::wltext

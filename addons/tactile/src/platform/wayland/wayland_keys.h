// Keys and buttons of the Wayland layers, which send keysyms and Linux input codes: the
// modifier keys of the event flags (desktop.h), the add-on's virtual key codes, the keysym that
// types a character, and the button of a mouse event type.
#pragma once

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace tactile::platform::wlkeys {

// Modifier keys held for the event flags (desktop.h).
struct FlagKey {
  std::uint64_t flag;
  std::uint32_t keysym;
};
inline constexpr FlagKey kFlagKeys[] = {
    {kEventFlagMaskControl, XKB_KEY_Control_L},
    {kEventFlagMaskShift, XKB_KEY_Shift_L},
    {kEventFlagMaskAlternate, XKB_KEY_Alt_L},
    {kEventFlagMaskCommand, XKB_KEY_Super_L},
};

// The add-on's virtual key codes (ANSI key positions) and the keys they stand for.
struct VirtualKey {
  std::uint16_t code;
  std::uint32_t keysym;
};
inline constexpr VirtualKey kVirtualKeys[] = {
    {0, XKB_KEY_a},       {1, XKB_KEY_s},        {2, XKB_KEY_d},      {3, XKB_KEY_f},
    {4, XKB_KEY_h},       {5, XKB_KEY_g},        {6, XKB_KEY_z},      {7, XKB_KEY_x},
    {8, XKB_KEY_c},       {9, XKB_KEY_v},        {11, XKB_KEY_b},     {12, XKB_KEY_q},
    {13, XKB_KEY_w},      {14, XKB_KEY_e},       {15, XKB_KEY_r},     {16, XKB_KEY_y},
    {17, XKB_KEY_t},      {31, XKB_KEY_o},       {32, XKB_KEY_u},     {34, XKB_KEY_i},
    {35, XKB_KEY_p},      {36, XKB_KEY_Return},  {37, XKB_KEY_l},     {38, XKB_KEY_j},
    {40, XKB_KEY_k},      {45, XKB_KEY_n},       {46, XKB_KEY_m},     {48, XKB_KEY_Tab},
    {49, XKB_KEY_space},  {51, XKB_KEY_BackSpace}, {53, XKB_KEY_Escape}, {117, XKB_KEY_Delete},
    {123, XKB_KEY_Left},  {124, XKB_KEY_Right},  {125, XKB_KEY_Down}, {126, XKB_KEY_Up},
};

// The keysym that types character `c` (line breaks Return, tab Tab); 0 for other controls.
std::uint32_t CharKeysym(char32_t c);
// The text's characters, with "\r\n" one line break; an unpaired surrogate is 0xD800.
std::vector<char32_t> Characters(const std::u16string& text);
// The Linux button code of a mouse event type, and whether the type presses or releases it.
std::uint32_t ButtonFor(std::uint32_t type);
bool IsButtonDown(std::uint32_t type);
bool IsButtonUp(std::uint32_t type);

// Whether point `p` lies in `r` (its right and bottom edges outside).
inline bool Inside(const Rect& r, Point p) {
  return p.x >= r.x && p.y >= r.y && p.x < r.x + r.width && p.y < r.y + r.height;
}

}  // namespace tactile::platform::wlkeys

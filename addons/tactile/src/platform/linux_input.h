// Synthesised input on an X display through the XTest extension. Events go to whatever window has
// the pointer or the keyboard focus, so the caller brings the target window forward first.
//
// Text is typed character by character with the keys of the current keyboard map (with Shift
// where the character sits on the second level). A character that no key produces is typed on a
// spare key code (one without symbols) that is given that character for the moment and given
// back its empty map afterwards; the map is only given back once the applications have had time
// to read the key, since they look characters up when they handle the key, not when it is sent.
//
// Thread safety: called under the desktop lock (linux_desktop.h) on the shared connection.
#pragma once

#include <cstdint>
#include <string>

#include "platform/desktop.h"

typedef struct _XDisplay Display;

namespace tactile::platform::xinput {

// X buttons: 1 left, 2 middle, 3 right.
void MoveTo(Display* display, Point at);
void Button(Display* display, unsigned button, bool down);

// Wheel steps in lines with the add-on's signs: dy > 0 scrolls up, dy < 0 down, dx > 0 left,
// dx < 0 right. At most kMaxWheelSteps steps per direction.
inline constexpr int kMaxWheelSteps = 1000;
void Wheel(Display* display, std::int32_t dy, std::int32_t dx);

// Types `text` exactly, holding the modifiers of `flags` (the event-flag masks of desktop.h:
// Command presses Super, Alternate presses Alt) around each character. Line feed and carriage
// return type Return, tab Tab; other control characters are left out.
void TypeText(Display* display, const std::u16string& text, std::uint64_t flags);

// Presses and releases the key of a virtual key code of the add-on's key table, holding the
// modifiers of `flags`. False when the code names no key here.
bool PressKeyCode(Display* display, std::uint16_t key_code, std::uint64_t flags);

// Waits until the server has handled everything sent so far.
void Sync(Display* display);

}  // namespace tactile::platform::xinput

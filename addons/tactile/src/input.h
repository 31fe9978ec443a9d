// Synthesised input, posted to one process (not to the system-wide event stream). Coordinates
// are global display coordinates, passed on unchanged.
//
// Each posting routine makes one event source for all its events and releases it, and every
// event after posting it. Posting returns at once; nothing waits for the target to handle it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codes.h"
#include "platform/desktop.h"

namespace tactile {

inline constexpr std::uint16_t kNoKey = 0xFFFF;

// The target's pid. Trust is examined first, then the bundle id: ACCESSIBILITY_DENIED, or
// APP_NOT_RUNNING for an absent, empty or unknown bundle id.
Result<std::int32_t> RequirePid(platform::Desktop& desktop,
                                const std::optional<std::string>& bundle_id);

// RequirePid, then the desktop brings the process's window forward for input
// (Desktop::FocusApplication): NO_WINDOW when input cannot reach it now. Nothing may be posted
// unless this succeeded.
Result<std::int32_t> RequireInputTarget(platform::Desktop& desktop,
                                        const std::optional<std::string>& bundle_id);

// `count` clicks (clamped to 1..3, click states 1, 2, 3) of `button` (1 right, 2 other, any
// other value left; the number itself is carried on the events).
void PostClick(platform::Desktop& desktop, std::int32_t pid, std::int32_t button,
               std::int32_t count, platform::Point point);

// A left-button drag: down at `from`, four dragged points at quarters of the way, up at `to`.
void PostDrag(platform::Desktop& desktop, std::int32_t pid, platform::Point from,
              platform::Point to);

// Types `text` as key events carrying Unicode strings of at most 16 UTF-16 code units; a chunk
// that would end between the two halves of a surrogate pair, or between the "\r" and "\n" of
// a line break, ends one unit earlier.
void PostUnicode(platform::Desktop& desktop, std::int32_t pid, const std::u16string& text);

// A key combination such as "cmd+shift+left": modifiers become flags on the key's own two
// events. A key not in the table is typed as its character when it is one code unit long;
// otherwise nothing is posted.
void PostKeyCombo(platform::Desktop& desktop, std::int32_t pid, const std::u16string& combo);

// One scroll-wheel event in lines: wheel 1 vertical (dy), wheel 2 horizontal (dx).
void PostScroll(platform::Desktop& desktop, std::int32_t pid, platform::Point at, std::int32_t dx,
                std::int32_t dy);

// The virtual key code of a key name (any letter case), or kNoKey.
std::uint16_t SpecialKey(const std::u16string& name);

}  // namespace tactile

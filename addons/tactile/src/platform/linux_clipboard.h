// The X CLIPBOARD selection, for paste.
//
// On X the clipboard holds no text: its owner hands the text to each application that asks for
// it. So the add-on keeps its own owner: a thread with its own connection and a small unmapped
// window that answers every request for the CLIPBOARD (TARGETS, UTF8_STRING, text/plain;
// charset=utf-8, TEXT and STRING) for as long as the add-on owns the selection, that is until
// another application takes it. A paste makes the add-on the owner of the new text, and, once an
// application has read it, of the old text again; the thread serves that old text from then on,
// as the application that copied it did before. A text longer than one request can carry (about
// 16 MiB with the BIG-REQUESTS extension, which every current server has) is refused to the
// reader rather than sent in pieces.
//
// The thread and its connection are opened on first use and live until the process ends (a
// lost server ends the thread; the next use opens a new one).
//
// Thread safety: all members may be called from any thread; the connection is only used under
// the clipboard's own mutex.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tactile::platform::clipboard {

// The CLIPBOARD's text: the add-on's own while it owns it, else asked from the owner as UTF-8
// and waited for at most `wait` (absent on no owner, no answer, no text, or a text the owner
// sends in pieces).
std::optional<std::u16string> Text(std::chrono::milliseconds wait);

// Leaves the CLIPBOARD without owner (and without text).
void Clear();

// Makes the add-on the owner of `text`. False without a display.
bool Own(const std::u16string& text);

// Waits until an application has read the text of the last Own, at most `bound`; true when it
// was read.
bool WaitTaken(std::chrono::milliseconds bound);

}  // namespace tactile::platform::clipboard

// The X CLIPBOARD selection, for paste.
//
// On X the clipboard holds no text: its owner hands the text to each application that asks for
// it. So the add-on keeps its own owner: a thread with its own connection and a small unmapped
// window that answers every request for the CLIPBOARD (TARGETS, UTF8_STRING, text/plain;
// charset=utf-8, TEXT and STRING) for as long as the add-on owns the selection, that is until
// another application takes it. A paste makes the add-on the owner of the new text, and, once
// the target application has read it (WaitTaken), of the old text again; the thread serves that
// old text from then on, as the application that copied it did before. A text longer than one request can carry (about
// 16 MiB with the BIG-REQUESTS extension, which every current server has) is refused to the
// reader rather than sent in pieces.
//
// The thread and its connection are opened on first use and live until the process ends (a
// lost server ends the thread; the next use opens a new one). When the process ends (exit, not
// a signal) while the add-on serves a text, the text is handed to the clipboard manager where
// one runs (SAVE_TARGETS on the CLIPBOARD_MANAGER selection, at most 1 second), since X cannot
// give the application that copied it its ownership back.
//
// Thread safety: all members may be called from any thread; the connection is only used under
// the clipboard's own mutex.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tactile::platform::clipboard {

// The CLIPBOARD's text: the add-on's own while it owns it, else asked from the owner as UTF-8
// and waited for at most `wait` (absent on no owner, no answer or no text). A text the owner
// sends in pieces (INCR, as owners do for texts over about 256 KiB) is taken piece by piece,
// the wait starting again with each piece (at most 10 seconds in all, and up to the largest
// text the add-on can serve again).
std::optional<std::u16string> Text(std::chrono::milliseconds wait);

// Leaves the CLIPBOARD without owner (and without text).
void Clear();

// Makes the add-on the owner of `text`. False without a display.
bool Own(const std::u16string& text);

// Waits until the application that made `reader_window` (the X client that created it) has
// read the text of the last Own as text (asking for the list of targets does not count), at
// most `bound`; true when it was read. Readers of other clients (a clipboard manager that reads
// every new text) do not end the wait. With `reader_window` 0, any reader ends it.
bool WaitTaken(std::chrono::milliseconds bound, unsigned long reader_window);

}  // namespace tactile::platform::clipboard

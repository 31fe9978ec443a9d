// The clipboard of a wlroots session, through the data-control protocol: read and set without a
// window and without the keyboard focus.
//
// As on X, the clipboard holds no text: the client that set it hands the text to each reader.
// So the add-on keeps a thread with a connection of its own that serves the text it set for as
// long as it is the clipboard's (until another client sets one), and that follows which offer
// is the clipboard's now. Opened on first use; a connection the compositor closed is opened anew
// by the next use.
//
// Thread safety: every function may be called from any thread; the connection's objects are only
// touched under the clipboard's own mutex.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tactile::platform::wlclip {

// Whether the compositor offers data control (connects on first use).
bool Available();

// The clipboard's text: the add-on's own while it is the clipboard's, else read from the client
// that set it as UTF-8, waited for at most `wait` (absent on no clipboard, no answer or no text).
std::optional<std::u16string> Text(std::chrono::milliseconds wait);

// Leaves the clipboard empty.
void Clear();

// Makes `text` the clipboard's. False without data control.
bool Own(const std::u16string& text);

// Waits until some client has read the text of the last Own, at most `bound`; true when read.
bool WaitTaken(std::chrono::milliseconds bound);

}  // namespace tactile::platform::wlclip
